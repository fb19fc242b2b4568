// One AE server object of TessalyRun and the gateway's event subscription on it, through the bus contract.
"use strict";

const { COM, OPC } = require("../bus/ComBus");

const AE_CLASS_PATH = "/com/dalmoret/Tessaly35/class/9238908924614942B3397629A41C32A3";
const BUFFER_TIME_MS = 100;
const MAX_SIZE = 1000;

// Categories and the attributes each event of them brings, in this order.
const CATEGORY_LIMIT = 0xec000100;
const CATEGORY_DIGITAL = 0xec000101;
const ATTRIBUTE_CV = 0xea000002;
const ATTRIBUTE_LIMIT_EXCEEDED = 0xea000003;
const ATTRIBUTE_NEXT_LIMIT = 0xea000004;
const ATTRIBUTE_PREVIOUS_LIMIT = 0xea000005;
const ATTRIBUTE_NORMAL_STATE = 0xea000008;
const RETURNED_ATTRIBUTES = [
  [CATEGORY_LIMIT, [ATTRIBUTE_CV, ATTRIBUTE_LIMIT_EXCEEDED, ATTRIBUTE_NEXT_LIMIT, ATTRIBUTE_PREVIOUS_LIMIT]],
  [CATEGORY_DIGITAL, [ATTRIBUTE_CV, ATTRIBUTE_NORMAL_STATE]],
];

class AeSession {
  constructor(bus) {
    this.bus = bus;
    this.server = null;
    this.subscription = null;
    this.connection = 0;
  }

  // Creates the server object and an active subscription whose events go to the sink at sinkPath.
  async open(sinkPath, clientSubscription) {
    const [, server] = await this.bus.callOk(AE_CLASS_PATH, COM + "IClassFactory", "CreateInstance", "s", ["IOPCEventServer"]);
    this.server = server;
    const [, subscription] = await this.bus.callOk(server, OPC + "IOPCEventServer", "CreateEventSubscription", "buuus", [
      true, BUFFER_TIME_MS, MAX_SIZE, clientSubscription, "IOPCEventSubscriptionMgt",
    ]);
    this.subscription = subscription;
    for (const [category, attributes] of RETURNED_ATTRIBUTES) {
      await this.bus.callOk(subscription, OPC + "IOPCEventSubscriptionMgt", "SelectReturnedAttributes", "uau", [category, attributes]);
    }
    const [, point] = await this.bus.callOk(subscription, COM + "IConnectionPointContainer", "FindConnectionPoint", "s", ["IOPCEventSink"]);
    try {
      const [, connection] = await this.bus.callOk(point, COM + "IConnectionPoint", "Advise", "o", [sinkPath]);
      this.connection = connection;
    } finally {
      await this.bus.release(point);
    }
  }

  // Asks for the state of every active or unacknowledged condition, sent to the sink flagged as a refresh.
  async refresh() {
    await this.bus.callOk(this.subscription, OPC + "IOPCEventSubscriptionMgt", "Refresh", "u", [this.connection]);
  }

  // Acknowledges one condition; the HRESULT of its entry.
  async acknowledge(user, comment, source, condition, activeTime, cookie) {
    const [, errors] = await this.bus.callOk(this.server, OPC + "IOPCEventServer", "AckCondition", "ssasasatau", [
      user, comment, [source], [condition], [activeTime], [cookie],
    ]);
    return errors[0];
  }

  // Releasing the server object drops the subscription with it.
  async close() {
    const { subscription, server } = this;
    this.subscription = null;
    this.server = null;
    await this.bus.release(subscription);
    await this.bus.release(server);
  }
}

module.exports = {
  AeSession,
  CATEGORY_LIMIT,
  CATEGORY_DIGITAL,
  ATTRIBUTE_CV,
  ATTRIBUTE_LIMIT_EXCEEDED,
  ATTRIBUTE_NEXT_LIMIT,
  ATTRIBUTE_PREVIOUS_LIMIT,
  RETURNED_ATTRIBUTES,
};
