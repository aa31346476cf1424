-- NewBitmap and the handle methods.
dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

local b = NewBitmap(5, 3)
checkeq(b:width(), 5, "width")
checkeq(b:height(), 3, "height")
checkeq(b:format(), 3, "default format")
checkeq(b:stride(), 16, "default stride pads 15 bytes to 16")
checkeq(b:resolution(), 0, "resolution")
checkeq(tostring(b), "LBitmap(5x3, format 3)", "tostring")
checkeq(b:getRow(2), string.rep("\0", 16), "new bitmaps are zero-filled")

-- Default strides: the row at the format's bits per pixel, rounded up to
-- whole bytes, then padded to a multiple of 4.
for _, case in ipairs({
  {0, 5, 20}, {1, 3, 12}, {2, 1, 4}, {3, 5, 16}, {4, 4, 12}, {5, 5, 8}, {6, 5, 4},
  {6, 33, 8}, {7, 5, 0}, {8, 3, 4}, {9, 2, 8}, {10, 3, 8},
}) do
  local format, width, stride = case[1], case[2], case[3]
  checkeq(NewBitmap(width, 2, format):stride(), stride, "stride of format " .. format)
end
checkeq(NewBitmap(5, 3, 3, 15):stride(), 15, "an explicit stride without padding")
checkeq(NewBitmap(5, 3, 3, 40):stride(), 40, "an explicit wide stride")

-- Empty bitmaps need no pixels.
checkeq(tostring(NewBitmap(0, 0)), "LBitmap(0x0, format 3)", "empty")
checkeq(NewBitmap(0, 4):getRow(3), "", "a row of no pixels")
checkeq(tostring(NewBitmap(2 ^ 32 - 1, 2, 7)), "LBitmap(4294967295x2, format 7)", "the widest bitmap")
checkerr("bad argument #2 to 'getPixel' (out of range)", function() NewBitmap(5, 0):getPixel(0, 0) end)

checkerr("bad argument #1 to 'NewBitmap' (negative size)", function() NewBitmap(-1, 1) end)
checkerr("bad argument #2 to 'NewBitmap' (negative size)", function() NewBitmap(1, -1) end)
checkerr("bad argument #1 to 'NewBitmap' (size too large)", function() NewBitmap(2 ^ 32, 1) end)
checkerr("bad argument #3 to 'NewBitmap' (unknown format)", function() NewBitmap(1, 1, 11) end)
checkerr("bad argument #3 to 'NewBitmap' (unknown format)", function() NewBitmap(1, 1, -1) end)
checkerr("bad argument #4 to 'NewBitmap' (stride smaller than row)", function() NewBitmap(5, 3, 3, 14) end)
checkerr("bad argument #4 to 'NewBitmap' (stride smaller than row)", function() NewBitmap(1, 1, 3, -4) end)
checkerr("bad argument #2 to 'NewBitmap' (bitmap too large (more than 2^31 bytes))", function() NewBitmap(32768, 32769, 0) end)
checkerr("bad argument #1 to 'NewBitmap' (number expected, got string)", function() NewBitmap("wide", 1) end)
-- Sizes that are no whole number are refused, not truncated: each case is
-- the arguments and the argument at fault with its complaint.
for _, case in ipairs({
  {{2.5, 1}, "#1 to 'NewBitmap' (not an integer)"},
  {{1, 0.5}, "#2 to 'NewBitmap' (not an integer)"},
  {{0 / 0, 1}, "#1 to 'NewBitmap' (not an integer)"},
  {{1 / 0, 1}, "#1 to 'NewBitmap' (size too large)"},
  {{1e300, 1}, "#1 to 'NewBitmap' (size too large)"},
  {{1, -1 / 0}, "#2 to 'NewBitmap' (negative size)"},
  {{1, 1, 3.5}, "#3 to 'NewBitmap' (not an integer)"},
  {{1, 1, 3, 4.5}, "#4 to 'NewBitmap' (not an integer)"},
  {{1, 1, 3, 1 / 0}, "#4 to 'NewBitmap' (size too large)"},
}) do
  local args = case[1]
  checkerr("bad argument " .. case[2], function() NewBitmap(unpack(args, 1, 4)) end)
end

-- Pixels sit at the channel positions of their format: each case lists
-- the stored bytes of pixel 1 after setPixel(1, 0, 10, 20, 30).
for format, bytes in pairs({
  [0] = {0, 10, 20, 30}, [1] = {30, 20, 10, 0}, [2] = {0, 30, 10, 20},
  [3] = {30, 20, 10}, [4] = {30, 20, 10},
}) do
  local bitmap = NewBitmap(2, 1, format)
  bitmap:setPixel(1, 0, 10, 20, 30)
  local row = bitmap:getRow(0)
  checkeq(row:sub(1, #bytes), string.rep("\0", #bytes), "pixel 0 of format " .. format)
  checkeq(row:sub(#bytes + 1, 2 * #bytes), string.char(unpack(bytes)), "pixel 1 of format " .. format)
  local r, g, b = bitmap:getPixel(1, 0)
  checkeq(r .. "," .. g .. "," .. b, "10,20,30", "getPixel of format " .. format)
end

local p = NewBitmap(3, 2)
checkerr("bad argument #1 to 'getPixel' (out of range)", function() p:getPixel(3, 0) end)
checkerr("bad argument #2 to 'getPixel' (out of range)", function() p:getPixel(0, -1) end)
checkerr("bad argument #2 to 'setPixel' (out of range)", function() p:setPixel(0, 2, 0, 0, 0) end)
checkerr("bad argument #3 to 'setPixel' (out of range)", function() p:setPixel(0, 0, 256, 0, 0) end)
checkerr("bad argument #5 to 'setPixel' (out of range)", function() p:setPixel(0, 0, 0, 0, -1) end)
checkerr("calling 'getPixel' on bad self (format without RGB pixels)",
  function() NewBitmap(2, 2, 5):getPixel(0, 0) end)
checkerr("bad argument #1 to 'width' (LBitmap expected, got table)", function() p.width({}) end)

-- Rows go in and come out as stored, padding included.
local row = "\1\2\3\4\5\6\7\8\9\10\11\12"
p:setRow(1, row)
checkeq(p:getRow(1), row, "setRow then getRow")
checkeq(p:getRow(0), string.rep("\0", 12), "the other row")
local r, g, bl = p:getPixel(1, 1)
checkeq(r .. "," .. g .. "," .. bl, "6,5,4", "a pixel of a row set as bytes")
checkerr("bad argument #2 to 'setRow' (length differs from stride)", function() p:setRow(0, "\1\2") end)
checkerr("bad argument #1 to 'getRow' (out of range)", function() p:getRow(2) end)

p:setResolution(300)
checkeq(p:resolution(), 300, "setResolution")
checkeq(p:getRow(1), row, "setResolution keeps the pixels")

-- Handles that the plug-in makes carry the same metatable.
local corrected = ColorCorrection(filled(4, 2, 1, 2, 3), {0, 0, 0})
checkeq(tostring(corrected), "LBitmap(4x2, format 3)", "a plug-in handle")
checkeq(corrected:getPixel(3, 1), 1, "reading a plug-in handle")
corrected = nil
collectgarbage()

-- The metatable stays the host's: scripts see its name only, and what they
-- reach of it through the debug library acts on live handles alone.
checkeq(getmetatable(p), "LBitmap", "getmetatable of a handle")
local mt = debug.getmetatable(p)
local fake = newproxy(false)
debug.setmetatable(fake, mt)
for _, value in ipairs({io.stdout, newproxy(false), newproxy(true), fake, "text", 7}) do
  mt.__gc(value)
end
mt.__gc()
check(io.stdout:write(""), "io.stdout survives a foreign __gc")
checkerr("calling 'width' on bad self (LBitmap expected, got userdata)", function() fake:width() end)
checkerr("bad argument #1 to 'width' (LBitmap expected, got userdata)", function() p.width(io.stdout) end)
checkerr("calling 'setRow' on bad self (LBitmap expected, got userdata)",
  function() fake:setRow(0, "") end)
checkerr("LBitmap expected, got userdata", function() tostring(fake) end)
checkerr("bad argument #1 to 'SaveBitmap' (LBitmap expected, got userdata)",
  function() SaveBitmap(fake, "fake.png") end)
fake = nil
collectgarbage()
checkeq(p:width(), 3, "the handle is untouched")

-- __gc called on a live handle releases its bitmap once.
local released = NewBitmap(2, 2)
mt.__gc(released)
mt.__gc(released)
checkerr("calling 'width' on bad self (released bitmap)", function() released:width() end)
checkeq(tostring(released), "LBitmap(released)", "tostring of a released handle")
released = nil
collectgarbage()
