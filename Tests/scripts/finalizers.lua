-- The handle methods against a finalizer that runs inside them: with the
-- collector's pause at 0 and no limit to a step, every allocation runs a
-- whole cycle, so a garbage proxy's __gc runs in the first allocation a
-- method makes. Whatever that
-- finalizer does to the handle (releases its bitmap, replaces or clears its
-- metadata), the method answers from before or from after it, never from
-- freed memory.
dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

local gc = debug.getmetatable(NewBitmap(1, 1)).__gc
-- Large enough that a freed copy goes back to the system at once.
local big = string.rep("x", 1024 * 1024)
local other = string.rep("y", 1024 * 1024)

-- Runs `method(handle)` with a garbage proxy whose __gc does
-- `action(handle)`, and returns what pcall gives.
local function withFinalizer(handle, action, method)
  collectgarbage("setpause", 0)
  collectgarbage("setstepmul", 0)
  collectgarbage("collect")
  local proxy = newproxy(true)
  getmetatable(proxy).__gc = function() action(handle) end
  proxy = nil
  -- Nothing that allocates before the method: not even a table for the
  -- results.
  local ok, value = pcall(method, handle)
  collectgarbage("setpause", 200)
  collectgarbage("setstepmul", 200)
  collectgarbage("collect")
  return ok, value
end

local function withMetadata()
  local handle = filled(4, 2, 1, 2, 3)
  handle:setMetadata({icc = big, exif = "MM\0*\0\0\0\8\0\0", xmp = big})
  return handle
end

local function release(handle) gc(handle) end
local function clear(handle) handle:setMetadata(nil) end
local function replace(handle) handle:setMetadata({xmp = other}) end

local function metadataIsOneOfThem(ok, t)
  check(ok, "metadata() ran: " .. tostring(t))
  check(t.xmp == nil or t.xmp == big or t.xmp == other, "xmp is whole")
  check(t.icc == nil or t.icc == big, "icc is whole")
end
local function rowOrReleased(ok, value)
  if ok then
    checkeq(value, string.rep("\3\2\1", 4), "the row")
  else
    check(value:find("released bitmap", 1, true), "released: " .. value)
  end
end
local function doneOrReleased(ok, message)
  check(ok or message:find("released bitmap", 1, true) or message:find("unknown file kind", 1, true),
        "done or released: " .. tostring(message))
end

for _, case in ipairs({
  {"metadata, cleared", clear, function(h) return h:metadata() end, metadataIsOneOfThem},
  {"metadata, replaced", replace, function(h) return h:metadata() end, metadataIsOneOfThem},
  {"metadata, released", release, function(h) return h:metadata() end, metadataIsOneOfThem},
  {"getRow, released", release, function(h) return h:getRow(1) end, rowOrReleased},
  -- A number for the row's bytes is turned into a string, which allocates.
  {"setRow, released", release, function(h) return h:setRow(1, 123456789012) end,
    function(ok, message)
      check(not ok, "a number of the wrong length is refused")
      check(message:find("length differs from stride", 1, true) or
            message:find("released bitmap", 1, true), message)
    end},
  {"upright, released", release, function(h) return h:upright() end, doneOrReleased},
  {"SaveBitmap, released", release, function(h) return SaveBitmap(h, 12345) end, doneOrReleased},
}) do
  local ok, message = pcall(case[4], withFinalizer(withMetadata(), case[2], case[3]))
  if not ok then error(case[1] .. ": " .. message) end
end

-- setMetadata reads its table's fields through __index, where a script may
-- release the handle.
local handle = withMetadata()
local fields = setmetatable({}, {__index = function(_, key)
  if key == "xmp" then gc(handle) end
  return nil
end})
checkerr("released bitmap", function() handle:setMetadata(fields) end)
