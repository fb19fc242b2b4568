// Which security the endpoints offer, by the address the gateway listens on.
"use strict";

function isLoopback(host) {
  return host === "localhost" || host === "::1" || /^127\.\d+\.\d+\.\d+$/.test(host);
}

// Loopback may go without security (the peer is this machine); anywhere else only signed and
// encrypted. Names of the UA security modes and policies.
function endpointSecurity(host) {
  if (isLoopback(host)) return { securityModes: ["None", "SignAndEncrypt"], securityPolicies: ["None", "Basic256Sha256"] };
  return { securityModes: ["SignAndEncrypt"], securityPolicies: ["Basic256Sha256"] };
}

module.exports = { isLoopback, endpointSecurity };
