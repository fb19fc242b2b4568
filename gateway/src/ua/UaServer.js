// The OPC UA server of the gateway: endpoints by where it listens, users, limits, monitored items.
"use strict";

const {
  MessageSecurityMode,
  MonitoredItemCreateResult,
  MonitoringMode,
  OPCUACertificateManager,
  OPCUAServer,
  SecurityPolicy,
  StatusCodes,
  WellKnownRoles,
  makeRoles,
} = require("node-opcua");
const { endpointSecurity, isLoopback } = require("./Endpoints");

// Refuses a new monitored item of a session that already has its limit of them. node-opcua limits
// monitored items per subscription and per server only, so the subscription's creation step is
// wrapped when the subscription is made.
function limitMonitoredItems(session, subscription, limit) {
  const create = subscription.preCreateMonitoredItem.bind(subscription);
  subscription.preCreateMonitoredItem = (addressSpace, timestampsToReturn, request) => {
    if (session.currentMonitoredItemCount >= limit) {
      const createResult = new MonitoredItemCreateResult({ statusCode: StatusCodes.BadTooManyMonitoredItems });
      return { createResult, monitoredItemCreateRequest: request };
    }
    return create(addressSpace, timestampsToReturn, request);
  };
}

// A monitored item whose sampling interval is modified moves to the DA group of its new rate
// (joining the new one before leaving the old, so its changes never stop).
function followRateChanges(monitoredItem, id, hooks) {
  const modify = monitoredItem.modify.bind(monitoredItem);
  monitoredItem.modify = (timestampsToReturn, parameters) => {
    const result = modify(timestampsToReturn, parameters);
    const rate = monitoredItem.samplingInterval;
    if (result.statusCode.isGood() && rate !== monitoredItem.$tessalyRate) {
      hooks.subscribe(id, rate, 1);
      hooks.subscribe(id, monitoredItem.$tessalyRate, -1);
      monitoredItem.$tessalyRate = rate;
    }
    return result;
  };
}

// config: listen { host, port }, maxSessions, maxMonitoredItemsPerSession, pkiDir, trustUnknownClients.
// hooks: itemOf(item to monitor) -> item ID or undefined, subscribe(item ID, rate, delta) -> Promise,
// sample(item ID) -> the variable's last pushed DataValue.
function createUaServer(config, users, hooks) {
  const { host, port } = config.listen;
  const loopback = isLoopback(host);
  const security = endpointSecurity(host);
  const certificateManager = new OPCUACertificateManager({
    rootFolder: config.pkiDir,
    // On loopback the peer is this machine; elsewhere a client's certificate must be trusted first.
    automaticallyAcceptUnknownCertificate: loopback || config.trustUnknownClients,
  });
  const authenticated = makeRoles([WellKnownRoles.AuthenticatedUser]);

  const server = new OPCUAServer({
    host,
    port,
    hostname: loopback ? "localhost" : host,
    securityModes: security.securityModes.map((name) => MessageSecurityMode[name]),
    securityPolicies: security.securityPolicies.map((name) => SecurityPolicy[name]),
    serverCertificateManager: certificateManager,
    allowAnonymous: true,
    disableDiscovery: true,
    userManager: {
      isValidUserAsync: (name, password, callback) => {
        users.verify(name, password).then((valid) => callback(null, valid), () => callback(null, false));
      },
      getUserRoles: () => authenticated,
    },
    serverCapabilities: { maxSessions: config.maxSessions },
    buildInfo: { productName: "tessaly-ua", manufacturerName: "Dalmoret", softwareVersion: "3.50.1" },
    // A monitored item's value is what the server's data callbacks pushed, never a read per sample.
    onCreateMonitoredItem: async (_subscription, monitoredItem) => {
      const id = hooks.itemOf(monitoredItem.itemToMonitor);
      if (id === undefined) return;
      monitoredItem.samplingFunc = (_context, _old, callback) => callback(null, hooks.sample(id));
      // Each change is also handed over as it comes: the DA group delivers at most one per interval,
      // and a sample alone would fold two that fall into one sampling period (its phase drifts).
      const push = (dataValue) => {
        if (monitoredItem.monitoringMode !== MonitoringMode.Disabled) monitoredItem.recordValue(dataValue, false);
      };
      monitoredItem.node.on("value_changed", push);
      monitoredItem.$tessalyPush = push;
      monitoredItem.$tessalyItem = id;
      monitoredItem.$tessalyRate = monitoredItem.samplingInterval;
      followRateChanges(monitoredItem, id, hooks);
      await hooks.subscribe(id, monitoredItem.samplingInterval, 1);
    },
  });

  server.on("create_session", (session) => {
    session.on("new_subscription", (subscription) => {
      limitMonitoredItems(session, subscription, config.maxMonitoredItemsPerSession);
      // By what was recorded at creation: the item's node may be gone by now.
      subscription.on("removeMonitoredItem", (monitoredItem) => {
        if (monitoredItem.$tessalyPush) monitoredItem.node?.removeListener("value_changed", monitoredItem.$tessalyPush);
        if (monitoredItem.$tessalyItem !== undefined) hooks.subscribe(monitoredItem.$tessalyItem, monitoredItem.$tessalyRate, -1);
      });
    });
  });
  return server;
}

module.exports = { createUaServer };
