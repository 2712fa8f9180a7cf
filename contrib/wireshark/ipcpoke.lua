-- Wireshark dissector for ipcpoke captures (`ipcpokectl capture`): the link header of each
-- packet, the frame it carries, and the parcels and events in the frames. The layout is in the
-- project's docs/capture.md and docs/protocol.md.
--
-- Use:  wireshark -X lua_script:ipcpoke.lua capture.pcapng
--   or  copy it to ~/.local/lib/wireshark/plugins/ for every capture.
-- The captures use LINKTYPE_USER0 (147); this script takes that link type over.

local ipcpoke = Proto("ipcpoke", "ipcpoke IPC")

local directions = { [1] = "client to service", [2] = "service to client", [3] = "manager to monitor" }
local kinds = {
  [1] = "LOOKUP", [2] = "LIST", [3] = "REGISTER", [4] = "STATUS", [5] = "LIST_OWNERS",
  [6] = "WAIT", [7] = "MONITOR", [8] = "CONNECT", [9] = "EVENT", [14] = "WATCH",
  [15] = "WATCH_CONTROL", [16] = "TRANSACTION", [17] = "INTERFACE_QUERY",
  [0x81] = "LOOKUP_REPLY", [0x82] = "LIST_REPLY", [0x83] = "REGISTER_REPLY",
  [0x84] = "STATUS_REPLY", [0x85] = "LIST_OWNERS_REPLY", [0x86] = "WAIT_REPLY",
  [0x87] = "MONITOR_REPLY", [0x8E] = "WATCH_REPLY", [0x90] = "REPLY",
  [0x91] = "INTERFACE_QUERY_REPLY",
}
local statuses = {
  [0] = "OK", [-1] = "PERMISSION_DENIED", [-2] = "NAME_NOT_FOUND", [-12] = "NO_MEMORY",
  [-17] = "ALREADY_EXISTS", [-22] = "BAD_VALUE", [-32] = "DEAD_OBJECT",
  [-56] = "UNKNOWN_TRANSACTION", [-61] = "NOT_ENOUGH_DATA", [-70] = "FAILED_TRANSACTION",
  [-71] = "PROTOCOL_ERROR", [-74] = "BAD_INTERFACE", [-87] = "LIMIT_REACHED",
  [-90] = "TOO_LARGE", [-107] = "NOT_CONNECTED", [-110] = "TIMED_OUT",
}
local events = {
  [1] = "registered", [2] = "registration refused", [3] = "name gone", [4] = "lookup",
  [5] = "connection refused", [6] = "peer dropped", [7] = "accepts paused",
  [8] = "lookup refused",
}
local INTERFACE_NAME_QUERY = 0x5F4E5446

local f = ipcpoke.fields
f.version = ProtoField.uint8("ipcpoke.link.version", "Link header version")
f.direction = ProtoField.uint8("ipcpoke.direction", "Direction", base.DEC, directions)
f.link_length = ProtoField.uint16("ipcpoke.link.length", "Link header length")
f.host_pid = ProtoField.uint32("ipcpoke.host_pid", "Host pid")
f.uid = ProtoField.uint32("ipcpoke.uid", "Caller uid")
f.gid = ProtoField.uint32("ipcpoke.gid", "Caller gid")
f.pid = ProtoField.int32("ipcpoke.pid", "Caller pid")
f.dropped = ProtoField.uint32("ipcpoke.dropped", "Calls dropped before this one")
f.service = ProtoField.string("ipcpoke.service", "Service")
f.method = ProtoField.string("ipcpoke.method", "Method")
f.magic = ProtoField.uint32("ipcpoke.magic", "Magic", base.HEX)
f.frame_version = ProtoField.uint8("ipcpoke.frame.version", "Version")
f.kind = ProtoField.uint8("ipcpoke.kind", "Kind", base.HEX, kinds)
f.flags = ProtoField.uint16("ipcpoke.flags", "Flags", base.HEX)
f.code = ProtoField.uint32("ipcpoke.code", "Code")
f.status = ProtoField.int32("ipcpoke.status", "Status", base.DEC, statuses)
f.arg = ProtoField.uint32("ipcpoke.arg", "Arg")
f.event = ProtoField.uint32("ipcpoke.event", "Event", base.DEC, events)
f.length = ProtoField.uint32("ipcpoke.length", "Payload length")
f.captured = ProtoField.uint32("ipcpoke.captured", "Payload captured")
f.payload = ProtoField.bytes("ipcpoke.payload", "Payload")
f.token = ProtoField.string("ipcpoke.parcel.token", "Interface token")
f.word = ProtoField.int32("ipcpoke.parcel.int32", "int32")
f.string16 = ProtoField.string("ipcpoke.parcel.string16", "String16")
f.null_string = ProtoField.int32("ipcpoke.parcel.null", "String16 (null)")
f.time = ProtoField.uint32("ipcpoke.event.seconds", "Manager clock, seconds")
f.micros = ProtoField.uint32("ipcpoke.event.microseconds", "Manager clock, microseconds")
f.names = ProtoField.uint32("ipcpoke.event.names", "Names")
f.name = ProtoField.string("ipcpoke.event.name", "Name")
f.reason = ProtoField.string("ipcpoke.event.reason", "Reason")

local truncated = ProtoExpert.new("ipcpoke.truncated", "Payload cut at the snap length",
                                  expert.group.UNDECODED, expert.severity.NOTE)
local malformed = ProtoExpert.new("ipcpoke.malformed", "Malformed", expert.group.MALFORMED,
                                  expert.severity.ERROR)
ipcpoke.experts = { truncated, malformed }

-- A String16 at `offset` of `tvb`: its text (nil for the null string) and its encoded size, or
-- nothing when it does not fit.
local function string16(tvb, offset)
  if tvb:len() - offset < 4 then return end
  local units = tvb(offset, 4):le_int()
  if units == -1 then return nil, 4 end
  if units < 0 or 4 + (units + 1) * 2 > tvb:len() - offset then return end
  local size = 4 + math.floor(((units + 1) * 2 + 3) / 4) * 4
  if size > tvb:len() - offset then size = tvb:len() - offset end
  local text = units > 0 and tvb(offset + 4, units * 2):le_ustring() or ""
  return text, size
end

local function add_string16(tree, field, tvb, offset)
  local text, size = string16(tvb, offset)
  if size == nil then return end
  if text == nil then
    tree:add_le(f.null_string, tvb(offset, 4))
  else
    tree:add(field, tvb(offset, size), text)
  end
  return offset + size
end

-- A parcel: the interface token first when a TRANSACTION starts with one, then its words.
local function dissect_parcel(tvb, tree, with_token)
  local offset = 0
  if with_token then
    local text, size = string16(tvb, 0)
    if text ~= nil and #text > 0 then
      tree:add(f.token, tvb(0, size), text)
      offset = size
    end
  end
  while tvb:len() - offset >= 4 do
    local text, size = string16(tvb, offset)
    if text ~= nil and #text > 0 and not text:find("[%z\1-\31]") then
      tree:add(f.string16, tvb(offset, size), text)
      offset = offset + size
    else
      tree:add_le(f.word, tvb(offset, 4))
      offset = offset + 4
    end
  end
end

local function dissect_event(tvb, tree)
  if tvb:len() < 24 then return end
  tree:add_le(f.time, tvb(0, 4))
  tree:add_le(f.micros, tvb(4, 4))
  tree:add_le(f.uid, tvb(8, 4))
  tree:add_le(f.pid, tvb(12, 4))
  tree:add_le(f.status, tvb(16, 4))
  tree:add_le(f.names, tvb(20, 4))
  local offset = add_string16(tree, f.name, tvb, 24)
  if offset then add_string16(tree, f.reason, tvb, offset) end
end

local function dissect_frame(tvb, pinfo, tree, service)
  if tvb:len() < 16 or tvb(0, 4):le_uint() ~= 0x4B4F5049 then
    tree:add_proto_expert_info(malformed, "not an ipcpoke frame")
    return
  end
  local kind = tvb(5, 1):uint()
  local arg = tvb(8, 4):le_uint()
  local length = tvb(12, 4):le_uint()
  local name = kinds[kind] or string.format("kind %d", kind)
  local frame = tree:add(ipcpoke, tvb(0, 16), "Frame: " .. name)
  frame:add_le(f.magic, tvb(0, 4))
  frame:add(f.frame_version, tvb(4, 1))
  frame:add(f.kind, tvb(5, 1))
  frame:add_le(f.flags, tvb(6, 2))
  local info = name
  if kind == 16 then
    frame:add_le(f.code, tvb(8, 4))
    info = info .. (arg == INTERFACE_NAME_QUERY and " interface-name query" or " code " .. arg)
  elseif kind >= 0x80 then
    frame:add_le(f.status, tvb(8, 4))
    local status = tvb(8, 4):le_int()
    info = info .. " " .. (statuses[status] or tostring(status))
  elseif kind == 9 then
    frame:add_le(f.event, tvb(8, 4))
    info = info .. " " .. (events[arg] or tostring(arg))
  else
    frame:add_le(f.arg, tvb(8, 4))
  end
  frame:add_le(f.length, tvb(12, 4))
  local captured = tvb:len() - 16
  frame:add(f.captured, captured)
  if service then info = service .. " " .. info end
  pinfo.cols.info = info
  if length > captured then frame:add_proto_expert_info(truncated) end
  if captured == 0 then return end
  local payload = tvb(16, captured)
  local item = frame:add(f.payload, payload)
  if kind == 9 then
    dissect_event(payload:tvb(), item)
  elseif kind == 16 or kind == 0x90 or kind == 17 or kind == 0x91 then
    dissect_parcel(payload:tvb(), item, kind == 16)
  end
end

function ipcpoke.dissector(tvb, pinfo, tree)
  pinfo.cols.protocol = "ipcpoke"
  local root = tree:add(ipcpoke, tvb(), "ipcpoke")
  if tvb:len() < 24 then
    root:add_proto_expert_info(malformed, "shorter than its link header")
    return
  end
  local link_length = tvb(2, 2):le_uint()
  if link_length < 24 or link_length > tvb:len() then
    root:add_proto_expert_info(malformed, "bad link header length")
    return
  end
  local direction = tvb(1, 1):uint()
  local link = root:add(ipcpoke, tvb(0, link_length), "Link header")
  link:add(f.version, tvb(0, 1))
  link:add(f.direction, tvb(1, 1))
  link:add_le(f.link_length, tvb(2, 2))
  if direction ~= 3 then link:add_le(f.host_pid, tvb(4, 4)) end
  link:add_le(f.uid, tvb(8, 4))
  link:add_le(f.gid, tvb(12, 4))
  link:add_le(f.pid, tvb(16, 4))
  link:add_le(f.dropped, tvb(20, 4))
  local link_tvb = tvb(0, link_length):tvb()
  local service = string16(link_tvb, 24)
  local offset = add_string16(link, f.service, link_tvb, 24)
  if offset then add_string16(link, f.method, link_tvb, offset) end
  pinfo.cols.src = direction == 2 and (service or "service") or
                   (direction == 3 and "manager" or "pid " .. tvb(16, 4):le_int())
  pinfo.cols.dst = direction == 1 and (service or "service") or
                   (direction == 2 and "pid " .. tvb(16, 4):le_int() or "monitor")
  if link_length < tvb:len() then
    dissect_frame(tvb(link_length):tvb(), pinfo, root, service)
  end
end

local encap = wtap_encaps and wtap_encaps.USER0 or wtap.USER0
DissectorTable.get("wtap_encap"):add(encap, ipcpoke)
