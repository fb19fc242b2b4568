// Builds small configuration files for the driver's integration tests and the wire benchmark: ports,
// devices, a Template1 tree and items, in the text format the server loads.
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Turns plain structs of ports, devices and items into one configuration text and writes it to
// disk. A test fills the structs, whose defaults already link up (item 1 to device 1 to port 1),
// passes them to TestConfigurationText, then hands the result to WriteTextFile. Ids and references
// are not checked, so duplicates or dangling parents reach the text unchanged. Names are written
// unquoted, so a comma in one would shift the columns after it.
struct TestPort {
  int id = 1;
  std::string name = "Line1";
  std::string serialDeviceName = "COM1:";
  int baudRate = 9600;
  int portMode = 0;
};

// parametersId selects one of the two sets that TestConfigurationText writes, 2 or 4. portId must
// match the id of a TestPort in the same text.
struct TestDevice {
  int id = 1;
  int portId = 1;
  std::string name = "Plc";
  int station = 1;
  int cpuType = 4;
  int parametersId = 0;  // 0 stands for set 2
  int readTimeout = 500;
  int writeTimeout = 500;
  int maxConsecutiveFailures = 3;
  int suspendTime = 10000;
  int bitGap = 16;
  int wordGap = 8;
  bool useTemplate1 = false;
  int protocol = 0;
};

// The default address 1024 is octal 2000. bitOffset and bitWidth are written even when bitField is
// false.
struct TestItem {
  int id = 1;
  int parentId = 1;  // a device (root items) or the template root folder (template items)
  std::string name;
  int area = 3;
  int address = 1024;  // decimal value of the octal element number
  int format = 3;
  int arrayLength = 0;  // 0: scalar
  int stringLength = 0;
  bool bitField = false;
  int bitOffset = 0;
  int bitWidth = 0;
};

// Builds one row without a line end; the caller adds it. The values follow the column order of
// itemCaption, so a column added to one must be added to the other. IsArray is derived from
// arrayLength: 0 gives False, 10 gives True with ArrayLength 10. The name appears twice, as Name
// and as ItemText.
inline std::string TestItemRow(const TestItem& item) {
  std::ostringstream row;
  row << item.id << ',' << item.parentId << ',' << item.name << ",0,False,False,0,"
      << (item.arrayLength > 0 ? "True" : "False") << ",0," << item.arrayLength
      << ",False,\"\",False,0,\"\",\"\",\"\",\"\",\"\",0,0,False,\"\",\"\",\"\",\"\"," << item.area << ','
      << item.address << ',' << (item.bitField ? "True" : "False") << ',' << item.bitOffset << ','
      << item.bitWidth << ',' << item.format << ',' << item.stringLength << ",False," << item.name
      << ",0,0,0";
  return row.str();
}

// Sets 2 (plain) and 4 (words swapped) of the demo plant; Template1 root 1 holds templateItems.
inline std::string TestConfigurationText(const std::vector<TestPort>& ports,
                                         const std::vector<TestDevice>& devices,
                                         const std::vector<TestItem>& templateItems,
                                         const std::vector<TestItem>& rootItems) {
  // Shared by all item tables, including those left empty. It ends in a newline, so rows or the
  // next section heading can follow directly.
  const std::string itemCaption =
      "ID,ParentID,Name,NodeNumber,Column4,Column5,SimulationSignalID,IsArray,Column8,ArrayLength,"
      "UseStaticValue,StaticValue,UseConversion,ConversionID,Column14,Column15,Column16,Column17,Column18,"
      "Column19,Column20,Column21,Column22,Column23,Column24,Column25,MemoryArea,ElementAddress,BitField,"
      "BitOffset,BitWidth,DataFormat,StringLength,AlarmBrowseFlag,ItemText,DigitalAlarmID,LimitAlarmID,"
      "ReadOnlyCode\n";
  std::ostringstream text;
  text << "Test configuration of the Koyo driver.\n";
  // A section is a heading, a caption line and then its rows; here there are no rows.
  text << "#CONVERSIONS\ncaption\n#SIMULATIONSIGNALS\ncaption\n#DIGITALALARMDEFINITIONS\ncaption\n"
          "#LIMITALARMDEFINITIONS\ncaption\n";
  text << "#DEVICEPARAMETERS\ncaption\n";
  // Starts and ends with a comma so that it fits between the numeric columns and the last two
  // flags of both sets.
  const std::string presence =
      ",True,True,True,True,True,True,True,True,True,True,True,True,True,True,True,True,"
      "True,True,True,True,True,";
  text << "2,0,Standard,0,800,0,100,0,False,False,False,False,800,100,0,0" << presence << "False,False\n";
  text << "4,0,WordSwapped,0,1024,0,124,0,False,False,False,False,480,64,0,0" << presence << "True,False\n";
  // Folder 1 is the parent that template items name by default, and the root a device refers to
  // when useTemplate1 writes "True,1".
  text << "#TEMPLATE1FOLDERSROOT\ncaption\n1,0,Machine,0,\"\"\n";
  text << "#TEMPLATE1FOLDERS\ncaption\n";
  text << "#TEMPLATE1DATAITEMSROOT\n" << itemCaption;
  for (const TestItem& item : templateItems) text << TestItemRow(item) << '\n';
  text << "#TEMPLATE1DATAITEMS\n" << itemCaption;
  text << "#TEMPLATE2FOLDERSROOT\ncaption\n#TEMPLATE2FOLDERS\ncaption\n#TEMPLATE2DATAITEMSROOT\n"
       << itemCaption << "#TEMPLATE2DATAITEMS\n"
       << itemCaption;
  text << "#PORTS\ncaption\n";
  for (const TestPort& port : ports) {
    text << port.id << ",0," << port.name << ",0,False," << port.portMode << ',' << port.serialDeviceName
         << ',' << port.baudRate << ",8,False,False,0,1,0\n";
  }
  text << "#DEVICES\ncaption\n";
  for (const TestDevice& d : devices) {
    text << d.id << ',' << d.portId << ',' << d.name << ",0,False," << d.station << ',' << d.cpuType << ','
         << d.parametersId << ',' << d.readTimeout << ',' << d.writeTimeout << ',' << d.maxConsecutiveFailures
         << ',' << d.suspendTime << ',' << d.bitGap << ',' << d.wordGap << ','
         << (d.useTemplate1 ? "True,1" : "False,0") << ",False,0,0," << d.protocol << '\n';
  }
  text << "#FOLDERS\ncaption\n";
  text << "#DATAITEMSROOT\n" << itemCaption;
  for (const TestItem& item : rootItems) text << TestItemRow(item) << '\n';
  text << "#DATAITEMS\n" << itemCaption;
  // Configuration files are Windows text: every line ends with CR LF.
  std::string crlf;
  // The text above uses bare LF, and each one gains a CR here. A CR LF already inside a name would
  // come out as CR CR LF.
  for (char c : text.str()) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

inline bool WriteTextFile(const std::string& path, const std::string& text) {
  // Binary mode keeps a Windows runtime from expanding the LF of each CR LF again. An existing
  // file is replaced.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open leaves the stream in a failed state, so the insertion writes nothing and the
  // result is false.
  return static_cast<bool>(out);
}
