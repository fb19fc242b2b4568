// The DA address space as UA nodes under Objects/Tessaly: a folder per branch, a variable per leaf.
"use strict";

const { AccessLevelFlag, DataType, DataValue, PermissionType, StatusCodes, Variant, WellKnownRoles, makeRoles } = require("node-opcua");
const { filetimeToDate } = require("../bus/Variant");
const { NotConnectedError } = require("../da/DaLink");
const { uaTypeOf, toUaVariant, fromUaVariant } = require("./DataTypes");
const { itemStatus, writeErrorToStatusCode } = require("./StatusMapping");

const OPC_READABLE = 1;
const OPC_WRITEABLE = 2;
const EU_ANALOG = 1;

// Everyone may browse and read; writing takes a user of the gateway's user file.
const ROLE_PERMISSIONS = [
  { roleId: makeRoles([WellKnownRoles.Anonymous])[0], permissions: PermissionType.Browse | PermissionType.Read | PermissionType.ReadRolePermissions },
  {
    roleId: makeRoles([WellKnownRoles.AuthenticatedUser])[0],
    permissions: PermissionType.Browse | PermissionType.Read | PermissionType.ReadRolePermissions | PermissionType.Write,
  },
];

function accessLevelOf(rights) {
  return (rights & OPC_READABLE ? AccessLevelFlag.CurrentRead : 0) | (rights & OPC_WRITEABLE ? AccessLevelFlag.CurrentWrite : 0);
}

// The engineering-unit range of an analog item, when its EU information gives one.
function rangeOf(description) {
  const info = description.euInfo;
  if (description.euType !== EU_ANALOG || !Array.isArray(info) || info.length !== 2) return null;
  return { low: Number(info[0]), high: Number(info[1]) };
}

class ItemSpace {
  constructor(addressSpace, link, namespaceUri) {
    this.link = link;
    this.addressSpace = addressSpace;
    this.namespace = this.addressSpace.registerNamespace(namespaceUri);
    this.root = this.namespace.addFolder(this.addressSpace.rootFolder.objects, { browseName: "Tessaly", nodeId: "i=1" });
    this.folders = new Map(); // branch item ID -> folder node
    this.items = new Map(); // leaf item ID -> { variable, canonicalType, signature }
  }

  get namespaceIndex() {
    return this.namespace.index;
  }

  // Makes the nodes match a browse of the server: new leaves are added, vanished ones deleted and
  // changed ones (another type, other rights) made anew; unchanged ones keep their subscribers.
  apply(tree, descriptions) {
    const leafIds = new Set(tree.leaves.filter((leaf) => !descriptions.get(leaf.id)?.error).map((leaf) => leaf.id));
    const branchIds = new Set(tree.branches.map((branch) => branch.id));
    for (const [id, item] of this.items) {
      const description = descriptions.get(id);
      if (!leafIds.has(id) || this.signatureOf(description) !== item.signature) this.deleteItem(id);
    }
    for (const [id, folder] of [...this.folders].reverse()) {
      if (!branchIds.has(id)) {
        this.addressSpace.deleteNode(folder);
        this.folders.delete(id);
      }
    }
    for (const branch of tree.branches) {
      if (this.folders.has(branch.id)) continue;
      // A branch whose item ID is also a leaf's keeps a numeric NodeId.
      const nodeId = leafIds.has(branch.id) ? undefined : `s=${branch.id}`;
      this.folders.set(branch.id, this.namespace.addFolder(this.parentOf(branch.parent), { browseName: branch.name, nodeId }));
    }
    for (const leaf of tree.leaves) {
      if (leafIds.has(leaf.id) && !this.items.has(leaf.id)) this.addItem(leaf, descriptions.get(leaf.id));
    }
  }

  parentOf(branchId) {
    return branchId === "" ? this.root : this.folders.get(branchId);
  }

  signatureOf(description) {
    if (!description || description.error) return "";
    const range = rangeOf(description);
    return `${description.canonicalType}/${description.rights}/${range ? `${range.low}..${range.high}` : ""}`;
  }

  addItem(leaf, description) {
    const { dataType, valueRank } = uaTypeOf(description.canonicalType);
    const accessLevel = accessLevelOf(description.rights);
    const options = {
      componentOf: this.parentOf(leaf.parent),
      browseName: leaf.name,
      nodeId: `s=${leaf.id}`,
      dataType,
      valueRank,
      arrayDimensions: valueRank === 1 ? [0] : undefined,
      accessLevel,
      userAccessLevel: accessLevel,
      // Changes are pushed by the server's data callbacks, so clients may ask for every one of them.
      minimumSamplingInterval: 0,
      rolePermissions: ROLE_PERMISSIONS,
    };
    const range = rangeOf(description);
    const variable = range
      ? this.namespace.addAnalogDataItem({ ...options, engineeringUnitsRange: range })
      : this.namespace.addVariable(options);
    const id = leaf.id;
    variable.bindVariable(
      {
        refreshFunc: (callback) => this.refresh(id, callback),
        set: (variant, callback) => this.write(id, variant, callback),
      },
      true,
    );
    variable.setValueFromSource({ dataType: DataType.Null }, StatusCodes.BadWaitingForInitialData);
    this.items.set(id, { variable, canonicalType: description.canonicalType, signature: this.signatureOf(description) });
  }

  deleteItem(id) {
    this.addressSpace.deleteNode(this.items.get(id).variable);
    this.items.delete(id);
  }

  variableOf(id) {
    return this.items.get(id)?.variable;
  }

  // The DataValue of an item state; a value that does not fit the item's type is answered as such.
  dataValueOf(id, state) {
    const item = this.items.get(id);
    const sourceTimestamp = filetimeToDate(state.time);
    try {
      return new DataValue({ value: toUaVariant(item.canonicalType, state), statusCode: itemStatus(state), sourceTimestamp, serverTimestamp: new Date() });
    } catch {
      return new DataValue({ statusCode: StatusCodes.BadTypeMismatch, sourceTimestamp, serverTimestamp: new Date() });
    }
  }

  // The value a monitored item samples: the last one pushed (its node may have gone in a new browse).
  sample(id) {
    const variable = this.variableOf(id);
    return variable ? variable.readValue() : new DataValue({ statusCode: StatusCodes.BadNodeIdUnknown });
  }

  // An OnDataChange entry of one item.
  change(id, state) {
    const item = this.items.get(id);
    if (!item) return;
    const dataValue = this.dataValueOf(id, state);
    item.variable.setValueFromSource(dataValue.value, dataValue.statusCode, dataValue.sourceTimestamp);
  }

  // Every value is unknown while TessalyRun is away.
  markAll(statusCode) {
    for (const item of this.items.values()) {
      item.variable.setValueFromSource(new Variant({ dataType: DataType.Null }), statusCode, new Date());
    }
  }

  // A UA Read of the value: the server's cache through the link.
  refresh(id, callback) {
    this.link.read(id).then(
      (state) => callback(null, this.dataValueOf(id, state)),
      (error) => {
        const statusCode = error instanceof NotConnectedError ? StatusCodes.BadServerNotConnected : StatusCodes.BadCommunicationError;
        callback(null, new DataValue({ statusCode, serverTimestamp: new Date() }));
      },
    );
  }

  write(id, variant, callback) {
    const value = fromUaVariant(variant);
    if (!value) {
      callback(null, StatusCodes.BadTypeMismatch);
      return;
    }
    this.link.write(id, value).then(
      (error) => callback(null, writeErrorToStatusCode(error)),
      (error) => callback(null, error instanceof NotConnectedError ? StatusCodes.BadServerNotConnected : StatusCodes.BadCommunicationError),
    );
  }
}

module.exports = { ItemSpace };
