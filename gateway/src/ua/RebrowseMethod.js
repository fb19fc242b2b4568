// Objects/Tessaly/Rebrowse: a user asks the gateway to browse TessalyRun's address space again.
"use strict";

const { DataType, PermissionType, StatusCodes, WellKnownRoles, makeRoles } = require("node-opcua");

// Anyone may see the method; calling it takes a user of the gateway's user file.
const ROLE_PERMISSIONS = [
  { roleId: makeRoles([WellKnownRoles.Anonymous])[0], permissions: PermissionType.Browse | PermissionType.Read },
  { roleId: makeRoles([WellKnownRoles.AuthenticatedUser])[0], permissions: PermissionType.Browse | PermissionType.Read | PermissionType.Call },
];

// rebrowse() -> Promise of the number of items afterwards.
function addRebrowseMethod(namespace, folder, rebrowse) {
  const method = namespace.addMethod(folder, {
    browseName: "Rebrowse",
    nodeId: "i=2",
    rolePermissions: ROLE_PERMISSIONS,
    outputArguments: [{ name: "ItemCount", description: { text: "items after the browse" }, dataType: DataType.UInt32 }],
  });
  method.bindMethod(async (_inputArguments, _context) => {
    try {
      const count = await rebrowse();
      return { statusCode: StatusCodes.Good, outputArguments: [{ dataType: DataType.UInt32, value: count }] };
    } catch {
      return { statusCode: StatusCodes.BadServerNotConnected };
    }
  });
  return method;
}

module.exports = { addRebrowseMethod };
