-- The upload bot: "!upload" makes it find the server's file upload service
-- (XEP-0363: disco#items, then disco#info of each item for
-- urn:xmpp:http:upload:0), ask it for a slot, PUT a small text file there,
-- and send the file's address to the user as an out-of-band link
-- (jabber:x:oob). Every step waits for its answer without blocking: the bot
-- answers everybody else meanwhile.
BotPass = 'secret'

local UPLOAD = 'urn:xmpp:http:upload:0'
local FILE_NAME = 'hello.txt'
local FILE_TEXT = 'Hello from componentbot!\n'

local function escape(text)
  return (text:gsub('&', '&amp;'):gsub('<', '&lt;'):gsub('>', '&gt;'):gsub("'", '&apos;'):gsub('"', '&quot;'))
end

local function unescape(text)
  return (text:gsub('&lt;', '<'):gsub('&gt;', '>'):gsub('&apos;', "'"):gsub('&quot;', '"'):gsub('&amp;', '&'))
end

-- The value of attribute `name` in the first `element` of `xml`, as text.
local function attribute(xml, element, name)
  local tag = xml:match('<' .. element .. '%s[^>]*>')
  local value = tag and (tag:match('%s' .. name .. "='([^']*)'") or tag:match('%s' .. name .. '="([^"]*)"'))
  return value and unescape(value)
end

local function ask(to, payload, fn)
  return SendIq("<iq type='get' to='" .. escape(to) .. "'>" .. payload .. '</iq>', fn)
end

-- Calls found(address) with the first item of `server` that offers uploads,
-- or found(nil, why).
local function findUploadService(server, found)
  ask(server, "<query xmlns='http://jabber.org/protocol/disco#items'/>", function(items)
    if items.type ~= 'result' then return found(nil, 'no items: ' .. items.condition) end
    local candidates = {}
    for item in items.xml:gmatch('<item%s[^>]*>') do
      local jid = attribute(item, 'item', 'jid')
      if jid then candidates[#candidates + 1] = jid end
    end
    local function try(i)
      if i > #candidates then return found(nil, 'the server offers no upload service') end
      ask(candidates[i], "<query xmlns='http://jabber.org/protocol/disco#info'/>", function(info)
        if info.type == 'result' and (info.xml:find("var='" .. UPLOAD .. "'", 1, true)
                                      or info.xml:find('var="' .. UPLOAD .. '"', 1, true)) then
          return found(candidates[i])
        end
        try(i + 1)
      end)
    end
    try(1)
  end)
end

local function upload(who, server)
  local function fail(why) SendMessage(who, nil, 'Upload failed: ' .. why, 'chat') end
  findUploadService(server, function(service, why)
    if not service then return fail(why) end
    local request = string.format("<request xmlns='%s' filename='%s' size='%d' content-type='text/plain'/>",
                                  UPLOAD, FILE_NAME, #FILE_TEXT)
    ask(service, request, function(slot)
      if slot.type ~= 'result' then return fail('no slot: ' .. slot.condition) end
      local put, get = attribute(slot.xml, 'put', 'url'), attribute(slot.xml, 'get', 'url')
      if not put or not get then return fail('a slot without its addresses') end
      local headers = { ['Content-Type'] = 'text/plain' }
      -- The headers the service asks for, of those a slot may carry.
      for name, value in slot.xml:gmatch("<header%s+name=['\"]([%w-]+)['\"]%s*>([^<]*)</header>") do
        local lower = name:lower()
        if lower == 'authorization' or lower == 'cookie' or lower == 'expires' then headers[name] = unescape(value) end
      end
      local sent, refused = HttpRequest({ url = put, method = 'PUT', body = FILE_TEXT, headers = headers }, function(r)
        if r.error ~= '' then return fail(r.error) end
        if r.status < 200 or r.status > 299 then return fail('the service answered ' .. r.status) end
        SendStanza("<message type='chat' to='" .. escape(who) .. "'><body>" .. escape(get) .. '</body>' ..
                   "<x xmlns='jabber:x:oob'><url>" .. escape(get) .. '</url></x></message>')
      end)
      if not sent then fail(refused) end
    end)
  end)
end

function onMessage(e)
  if e.type == MSG_ERROR or e.body == '' then return end
  if e.body ~= '!upload' then return { body = 'Say "!upload".' } end
  -- The upload service is the user's server's.
  upload(e.fromFull, e.fromBare:match('@(.+)$') or e.fromBare)
  return { body = 'Uploading ' .. FILE_NAME .. '...' }
end
