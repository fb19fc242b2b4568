// The checks tessaly-check makes beyond the loader's: rows that load but will not work as meant, and a
// registry store that cannot be read.
#pragma once
#include <string>
#include <vector>

// One text per problem, each naming its table, data line, key and column, for example
//   DataItems data line 4 (ID 17), column ElementAddress: element 40000 (octal) of memory area 3
//   is not in the memory map of CPU type 4 (device "Plc1")
// Looked for: names with "." or control characters; siblings whose names are the same or differ
// only in case (namesCaseSensitive says how the server compares them); device items whose memory
// area, element address or array length the device's memory map cannot serve, and CPU types the
// driver does not know; port and device settings no serial line can have (line speed, data bits,
// parity, stop bits, time-outs) and block sizes of no elements; a simulation signal of key 0; a
// quote that is never closed. Tables that cannot be opened are left to the loader.
std::vector<std::string> FindConfigWarnings(const std::string& path, bool namesCaseSensitive);

// Empty when the registry store is missing (no settings, no port mappings) or can be read; else
// what is wrong with it, naming the file.
std::string RegistryStoreProblem();

// Where the file that a check without PATH uses came from: the registry value, or its absence.
std::string DescribeDefaultConfiguration(const std::string& path);
