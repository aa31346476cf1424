-- Helpers shared by the scripts that ctest runs through kivhost. Each script
-- starts with: dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

-- Runs f(...) and requires it to raise an error whose message contains
-- `expected` literally.
function checkerr(expected, f, ...)
  local ok, message = pcall(f, ...)
  if ok then error("no error; expected: " .. expected, 2) end
  if not string.find(message, expected, 1, true) then
    error(string.format("error %q; expected %q", message, expected), 2)
  end
end

-- Requires a nil-and-message failure with exactly `expected` as message.
function checkfail(expected, value, message)
  if value ~= nil then error("succeeded; expected: " .. expected, 2) end
  if message ~= expected then
    error(string.format("message %q; expected %q", tostring(message), expected), 2)
  end
end

function check(condition, what)
  if not condition then error("failed: " .. what, 2) end
end

function checkeq(got, expected, what)
  if got ~= expected then
    error(string.format("%s: got %s, expected %s", what, tostring(got), tostring(expected)), 2)
  end
end

-- A CallBack that keeps every status string in `posted`.
function recordStatus()
  posted = {}
  CallBack = function(text) posted[#posted + 1] = text end
end

function writeBytes(path, bytes)
  local file = assert(io.open(path, "wb"))
  file:write(bytes)
  file:close()
end

function readBytes(path)
  local file = assert(io.open(path, "rb"))
  local bytes = file:read("*a")
  file:close()
  return bytes
end

-- A format-3 bitmap filled with one colour.
function filled(width, height, r, g, b)
  local bitmap = NewBitmap(width, height)
  local row = string.rep(string.char(b, g, r), width)
  row = row .. string.rep("\0", bitmap:stride() - #row)
  for y = 0, height - 1 do bitmap:setRow(y, row) end
  return bitmap
end

-- The tiny asymmetric picture that shows swapped channels, mirrored rows or
-- columns: blue, one red pixel near the top left corner and one green pixel
-- in the bottom right corner. 5 pixels make rows that need padding.
function redOnBlue()
  local bitmap = filled(5, 3, 0, 0, 255)
  bitmap:setPixel(1, 0, 255, 0, 0)
  bitmap:setPixel(4, 2, 0, 200, 0)
  return bitmap
end

function samePixels(a, b)
  if a:width() ~= b:width() or a:height() ~= b:height() then return false end
  for y = 0, a:height() - 1 do
    for x = 0, a:width() - 1 do
      local r1, g1, b1 = a:getPixel(x, y)
      local r2, g2, b2 = b:getPixel(x, y)
      if r1 ~= r2 or g1 ~= g2 or b1 ~= b2 then return false end
    end
  end
  return true
end

-- Mean red, green and blue of a format-3 bitmap.
function means(bitmap)
  local sums = {0, 0, 0}
  local width = bitmap:width()
  for y = 0, bitmap:height() - 1 do
    local row = bitmap:getRow(y)
    for x = 0, width - 1 do
      local b, g, r = row:byte(3 * x + 1, 3 * x + 3)
      sums[1], sums[2], sums[3] = sums[1] + r, sums[2] + g, sums[3] + b
    end
  end
  local count = width * bitmap:height()
  return sums[1] / count, sums[2] / count, sums[3] / count
end
