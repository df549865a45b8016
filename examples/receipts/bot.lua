-- An echo bot that confirms delivery (XEP-0184) when the sender asks for it.
BotPass = 'secret'

-- Text for an attribute value.
local function attribute(text)
  return (text:gsub('&', '&amp;'):gsub('<', '&lt;'):gsub("'", '&apos;'):gsub('"', '&quot;'))
end

function onMessage(e)
  if e.type == MSG_ERROR then return end
  if e.id ~= '' and e.xml:find("<request xmlns='urn:xmpp:receipts'/>", 1, true) then
    SendStanza(string.format("<message to='%s'><received xmlns='urn:xmpp:receipts' id='%s'/></message>",
                             attribute(e.fromFull), attribute(e.id)))
  end
  if e.body == '' then return end              -- a receipt or a chat state
  return { body = e.body }
end
