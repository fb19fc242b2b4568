// A small plant tree shared by the address space tests.
//
//   Port1 ─ PLC1 (attaches Template1 root 5) ─ Level (alarm mark, read/write, VT_I2)
//         │                                  └ Folder1 ─ Temp (read only, VT_R4)
//         └ PLC2 (attaches Template1 root 5)
//   Port2 (empty)
//   Template1 root 5: Run (VT_BOOL, read/write), Motor ─ Speed (VT_UI2, read/write, second mark)
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/TaskAllocator.h"
#include "server/config/COPCAddressSpace.h"

// Restores the process-wide case rule when a test that changes it ends.
class CaseRuleGuard {
 public:
  explicit CaseRuleGuard(bool caseSensitive) : saved_(COPCAddressSpace::NamesCaseSensitive()) {
    COPCAddressSpace::SetNamesCaseSensitive(caseSensitive);
  }
  ~CaseRuleGuard() { COPCAddressSpace::SetNamesCaseSensitive(saved_); }

 private:
  bool saved_;
};

struct PlantTree {
  ComPtr<COPCAddressSpace> space = MakeCom<COPCAddressSpace>();
  ComPtr<COPCMemoryBranch> port1, port2, plc1, plc2, folder1, templateRoot, motor;
  ComPtr<COPCMemoryLeaf> level, temp, run, speed;

  PlantTree() {
    port1 = Branch(space->Root(), "Port1");
    port2 = Branch(space->Root(), "Port2");
    plc1 = Branch(port1, "PLC1");
    plc2 = Branch(port1, "PLC2");
    level = Leaf(plc1, "Level", VT_I2, OPC_READABLE | OPC_WRITEABLE);
    level->SetItemMarks(kNodeFlagAlarmBrowse);
    folder1 = Branch(plc1, "Folder1");
    temp = Leaf(folder1, "Temp", VT_R4, OPC_READABLE);

    templateRoot = space->NewBranch("T1Root");
    run = Leaf(templateRoot, "Run", VT_BOOL, OPC_READABLE | OPC_WRITEABLE);
    motor = Branch(templateRoot, "Motor");
    speed = Leaf(motor, "Speed", VT_UI2, OPC_READABLE | OPC_WRITEABLE);
    speed->SetItemMarks(kNodeFlagPollMark);
    EXPECT_EQ(space->AddToCollection(COPCAddressSpace::kTemplate1Collection, 5, templateRoot.Get()), S_OK);
    EXPECT_EQ(space->AttachTemplate(plc1.Get(), COPCAddressSpace::kTemplate1Collection, 5), S_OK);
    EXPECT_EQ(space->AttachTemplate(plc2.Get(), COPCAddressSpace::kTemplate1Collection, 5), S_OK);
  }

  ComPtr<COPCMemoryBranch> Branch(const ComPtr<COPCMemoryBranch>& parent, const std::string& name) {
    ComPtr<COPCMemoryBranch> branch = space->NewBranch(name);
    EXPECT_EQ(parent->AddChildBranch(branch.Get()), S_OK);
    return branch;
  }

  ComPtr<COPCMemoryLeaf> Leaf(const ComPtr<COPCMemoryBranch>& parent, const std::string& name, VARTYPE type,
                              DWORD rights) {
    ComPtr<COPCMemoryLeaf> leaf = space->NewLeaf(name);
    leaf->SetCanonicalType(type);
    leaf->SetAccessRights(rights);
    EXPECT_EQ(parent->AddChildLeaf(leaf.Get()), S_OK);
    return leaf;
  }
};

inline std::string NameOf(COPCMemoryNode* node) {
  std::string name;
  node->GetName(name);
  return name;
}

inline std::string ItemIdOf(COPCMemoryNode* node) {
  std::string id;
  node->GetItemID(id);
  return id;
}
