// TessalyRun's alarms and events as UA: conditions on the source variables, events for the rest.
"use strict";

const { DataType, StatusCodes, UserNameIdentityToken, coerceLocalizedText } = require("node-opcua");
const { filetimeToDate } = require("../bus/Variant");
const { hresult, formatHresult } = require("../bus/ComBus");
const {
  CATEGORY_LIMIT,
  ATTRIBUTE_LIMIT_EXCEEDED,
  ATTRIBUTE_NEXT_LIMIT,
  ATTRIBUTE_PREVIOUS_LIMIT,
} = require("../ae/AeSession");

const CONDITION_EVENT = 4;
const STATE_ACTIVE = 2;
const STATE_ACKED = 4;
const OPC_S_ALREADYACKED = 0x00040200;
const OPC_E_INVALIDTIME = 0xc0040204;
const E_INVALIDARG = 0x80070057;
const EVENT_NOTIFIER_SUBSCRIBE = 1;

// The limit state of each sub-condition, and where the event's neighbour limits belong.
const LIMITS = {
  LO_LO: { state: "LowLow", limit: "LowLow", previous: "Low" },
  LO: { state: "Low", limit: "Low", next: "LowLow" },
  HI: { state: "High", limit: "High", next: "HighHigh" },
  HI_HI: { state: "HighHigh", limit: "HighHigh", previous: "High" },
};

// The acknowledging user of a session: the gateway user's name, or null for an anonymous one.
function userOf(context) {
  const token = context.session?.userIdentityToken;
  return token instanceof UserNameIdentityToken && token.userName ? token.userName : null;
}

// What an AckCondition entry means to the UA client.
function ackStatus(hr) {
  switch (hresult(hr)) {
    case 0:
      return StatusCodes.Good;
    case OPC_S_ALREADYACKED:
      return StatusCodes.BadConditionBranchAlreadyAcked;
    case OPC_E_INVALIDTIME:
    case E_INVALIDARG:
      // The condition moved on since the event the client acknowledges.
      return StatusCodes.BadEventIdUnknown;
    default:
      return StatusCodes.BadInternalError;
  }
}

function sameState(last, event) {
  const fields = ["newState", "subCondition", "severity", "message", "cookie", "activeTime"];
  return last !== null && fields.every((field) => last[field] === event[field]);
}

class AlarmSpace {
  // items: the ItemSpace (variables by item ID); link: the AeLink; log(text).
  constructor(addressSpace, items, link, log) {
    this.addressSpace = addressSpace;
    this.items = items;
    this.link = link;
    this.log = log || (() => {});
    this.conditions = new Map(); // "source\ncondition" -> { alarm, variable, last event }
    // The Server object is the root of the notifiers: ConditionRefresh walks down from it.
    items.root.setEventNotifier(EVENT_NOTIFIER_SUBSCRIBE);
    addressSpace.rootFolder.objects.server.addReference({ referenceType: "HasNotifier", nodeId: items.root.nodeId });
    addressSpace.installAlarmsAndConditionsService();
    this.bindMethods();
  }

  // Acknowledge goes to TessalyRun; ConditionRefresh asks TessalyRun first, then resends the retained states.
  bindMethods() {
    const acknowledgeable = this.addressSpace.findEventType("AcknowledgeableConditionType");
    this.defaultAcknowledge = acknowledgeable.acknowledge._asyncExecutionFunction;
    acknowledgeable.acknowledge.bindMethod((args, context, callback) => this.acknowledge(args, context, callback));
    const conditionType = this.addressSpace.findEventType("ConditionType");
    for (const method of [conditionType.conditionRefresh, conditionType.conditionRefresh2]) {
      const resend = method._asyncExecutionFunction;
      method.bindMethod((args, context, callback) => {
        this.refresh().catch((error) => this.log(`condition refresh without TessalyRun: ${error.message}`)).then(() => resend.call(method, args, context, callback));
      });
    }
  }

  // Asks TessalyRun for every active or unacknowledged condition. A condition of ours that is
  // retained and not among them went back to normal and was acknowledged while we did not hear it
  // (TessalyRun was away): it is cleared. Refreshes asked for meanwhile share the running one.
  refresh() {
    if (!this.refreshing) {
      this.refreshed = new Set();
      this.refreshing = this.link
        .refresh()
        .then(() => this.clearUnrefreshed())
        .finally(() => {
          this.refreshed = null;
          this.refreshing = null;
        });
    }
    return this.refreshing;
  }

  clearUnrefreshed() {
    for (const [key, { alarm }] of this.conditions) {
      const branch = alarm.currentBranch();
      if (this.refreshed.has(key) || !branch.getRetain() || !this.addressSpace.findNode(alarm.nodeId)) continue;
      alarm.limitState?.setState(null);
      branch.setActiveState(false);
      branch.setAckedState(true);
      alarm.raiseNewCondition({ message: branch.getMessage(), severity: branch.getSeverity(), quality: StatusCodes.Good, retain: false });
    }
  }

  // Each batch of events from TessalyRun.
  apply(events, refresh = false) {
    for (const event of events) {
      if (refresh && this.refreshed) this.refreshed.add(`${event.source}\n${event.condition}`);
      try {
        if (event.eventType === CONDITION_EVENT) this.applyCondition(event, refresh);
        else this.raiseEvent(event);
      } catch (error) {
        this.log(`event of ${event.source} not shown: ${error.message}`);
      }
    }
  }

  // The object whose events the variable's events are: its folder, made a notifier up to Objects/Tessaly.
  eventSourceOf(variable) {
    const sources = variable.getEventSourceOfs();
    if (sources.length > 0) return sources[0];
    const folder = variable.parent || this.items.root;
    folder.addReference({ referenceType: "HasEventSource", nodeId: variable.nodeId });
    for (let node = folder; node !== this.items.root; ) {
      node.setEventNotifier(EVENT_NOTIFIER_SUBSCRIBE);
      const parent = node.parent || this.items.root;
      if (parent.getNotifiers().some((n) => n === node)) break;
      parent.addReference({ referenceType: "HasNotifier", nodeId: node.nodeId });
      node = parent;
    }
    return folder;
  }

  // The UA condition of an AE condition, made on its source variable when first seen.
  conditionOf(event) {
    const key = `${event.source}\n${event.condition}`;
    const variable = this.items.variableOf(event.source);
    let entry = this.conditions.get(key);
    if (entry && entry.variable === variable && this.addressSpace.findNode(entry.alarm.nodeId)) return entry;
    if (!variable) return null;
    this.eventSourceOf(variable);
    const options = {
      browseName: event.condition,
      nodeId: `s=${event.source}#${event.condition}`,
      componentOf: variable,
      conditionSource: variable,
      conditionName: event.condition,
      inputNode: variable,
    };
    const alarm =
      event.category === CATEGORY_LIMIT
        ? variable.namespace.instantiateExclusiveLimitAlarm("ExclusiveLimitAlarmType", {
            ...options,
            highHighLimit: NaN,
            highLimit: NaN,
            lowLimit: NaN,
            lowLowLimit: NaN,
          })
        : variable.namespace.instantiateOffNormalAlarm({ ...options, normalState: null });
    // Its source is named as TessalyRun names it, not by the variable's display name.
    alarm.sourceName.setValueFromSource({ dataType: DataType.String, value: event.source });
    // The state is TessalyRun's: the value of the variable decides nothing here.
    alarm._onInputDataValueChange = () => {};
    alarm.updateState = () => {};
    alarm.evaluateConditionsAfterEnabled = () => {};
    alarm.acknowledge.bindMethod((args, context, callback) => this.acknowledge(args, context, callback));
    entry = { alarm, variable, source: event.source, condition: event.condition, last: null };
    this.conditions.set(key, entry);
    return entry;
  }

  // A refreshed state that we have already is no news: the UA refresh resends it by itself.
  applyCondition(event, refresh = false) {
    const entry = this.conditionOf(event);
    if (!entry) return;
    if (refresh && sameState(entry.last, event)) return;
    const { alarm } = entry;
    const active = (event.newState & STATE_ACTIVE) !== 0;
    const acked = (event.newState & STATE_ACKED) !== 0;
    const limit = LIMITS[event.subCondition];
    if (alarm.limitState) {
      this.learnLimits(alarm, limit, event.attributes);
      alarm.limitState.setState(active && limit ? limit.state : null);
    }
    const branch = alarm.currentBranch();
    branch.setActiveState(active);
    branch.setAckedState(acked);
    entry.last = event;
    alarm.raiseNewCondition({
      message: event.message,
      severity: event.severity,
      quality: StatusCodes.Good,
      retain: active || !acked,
      time: filetimeToDate(event.time) || new Date(),
    });
  }

  // The limits an event of a sub-condition tells: the one exceeded and its neighbour.
  learnLimits(alarm, limit, attributes) {
    if (!limit) return;
    const set = (name, value) => {
      if (typeof value === "number" && Number.isFinite(value)) alarm[`set${name}Limit`](value);
    };
    set(limit.limit, attributes.get(ATTRIBUTE_LIMIT_EXCEEDED));
    if (limit.next) set(limit.next, attributes.get(ATTRIBUTE_NEXT_LIMIT));
    if (limit.previous) set(limit.previous, attributes.get(ATTRIBUTE_PREVIOUS_LIMIT));
  }

  // A simple or tracking event: a BaseEventType event of its source variable, else of Objects/Tessaly.
  raiseEvent(event) {
    const variable = this.items.variableOf(event.source);
    const notifier = variable ? this.eventSourceOf(variable) : this.items.root;
    notifier.raiseEvent("BaseEventType", {
      sourceName: { dataType: DataType.String, value: event.source },
      sourceNode: { dataType: DataType.NodeId, value: variable ? variable.nodeId : this.items.root.nodeId },
      message: { dataType: DataType.LocalizedText, value: coerceLocalizedText(event.message) },
      severity: { dataType: DataType.UInt16, value: Math.min(1000, Math.max(1, event.severity)) },
      time: { dataType: DataType.DateTime, value: filetimeToDate(event.time) || new Date() },
    });
  }

  // Acknowledge(EventId, Comment) on one of our conditions: AckCondition with the cookie and active
  // time of the last event, in the name of the session's user. Anonymous sessions may not.
  acknowledge(args, context, callback) {
    const entry = [...this.conditions.values()].find((e) => e.alarm === context.object);
    if (!entry) {
      this.defaultAcknowledge.call(null, args, context, callback);
      return;
    }
    const user = userOf(context);
    const answer = (statusCode) => callback(null, { statusCode });
    if (!user) return answer(StatusCodes.BadUserAccessDenied);
    const eventId = args[0]?.value;
    if (!entry.last || !eventId || !entry.alarm.findBranchForEventId(eventId)) return answer(StatusCodes.BadEventIdUnknown);
    const comment = args[1]?.value?.text || "";
    const { source, condition, last } = entry;
    this.link.acknowledge(user, comment, source, condition, last.activeTime, last.cookie).then(
      (hr) => {
        if (hresult(hr) !== 0) this.log(`acknowledgement of ${source} by ${user}: ${formatHresult(hr)}`);
        answer(ackStatus(hr));
      },
      () => answer(StatusCodes.BadCommunicationError),
    );
  }
}

module.exports = { AlarmSpace, ackStatus };
