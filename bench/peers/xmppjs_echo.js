// The echo bot on xmpp.js's @xmpp/component, as its documentation shows it.
const { component, xml } = require("@xmpp/component");

const xmpp = component({ service: "xmpp://localhost:5347", domain: "bot.localhost", password: "secret" });
xmpp.on("error", () => {});
xmpp.on("offline", () => process.exit(0));
xmpp.on("stanza", async (stanza) => {
  if (stanza.is("message") && stanza.attrs.type === "chat") {
    const body = stanza.getChildText("body");
    await xmpp.send(xml("message", { type: "chat", to: stanza.attrs.from, from: stanza.attrs.to }, xml("body", {}, body)));
  }
});
xmpp.start().catch(() => process.exit(1));
