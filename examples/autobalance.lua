-- Grey-world colour balance of one photo.
--
--   kivhost examples/autobalance.lua IN OUT [OPTION ...]
--   kivhost examples/autobalance.lua --estimate-only IN
--
-- Estimates the offsets with GetAutoColor, applies them with
-- ColorCorrection and writes the result to OUT. Options:
--   --side-by-side FILE  also write the input and the result side by side
--   --offsets R,G,B      apply these offsets; nothing is estimated
--   --estimate-only      print the estimate, write nothing
--   --quality Q          JPEG and lossy WebP quality 1..100
--   --no-metadata        write no metadata nor resolution
-- kivbalance runs this script for each photo and reads the lines it
-- prints: "estimate: ...", "offsets: ..." and "balanced: OUT".
local usage = "usage: kivhost autobalance.lua [--offsets R,G,B] [--quality Q] [--no-metadata]"
  .. " [--side-by-side FILE] IN OUT\n"
  .. "       kivhost autobalance.lua --estimate-only IN\n"

-- Each line the reader takes is flushed at once, so that it has the
-- offsets before the photo is saved, even when a signal then ends the run.
-- setvbuf("line") would not do: the C library keeps the buffering of a
-- stream already written to, and kivhost may write to it before the script
-- runs.
local function say(line)
  io.stdout:write(line, "\n")
  io.stdout:flush()
end

local function fail(message, status)
  io.stderr:write("autobalance: " .. message .. "\n")
  os.exit(status or 1)
end

local function usageError(message)
  io.stderr:write("autobalance: " .. message .. "\n" .. usage)
  os.exit(2)
end

local options, paths = {}, {}
do
  local args, i = { ... }, 1
  local function value(name)
    i = i + 1
    if args[i] == nil then usageError("missing value after '" .. name .. "'") end
    return args[i]
  end
  while i <= #args do
    local a = args[i]
    if a:sub(1, 2) ~= "--" then
      paths[#paths + 1] = a
    elseif a == "--" then
      for j = i + 1, #args do paths[#paths + 1] = args[j] end
      break
    elseif a == "--estimate-only" then
      options.estimateOnly = true
    elseif a == "--no-metadata" then
      options.noMetadata = true
    elseif a == "--side-by-side" then
      options.sideBySide = value(a)
    elseif a == "--quality" then
      local text = value(a)
      options.quality = tonumber(text)
      if not options.quality or options.quality % 1 ~= 0 or options.quality < 1
        or options.quality > 100 then
        usageError("quality is an integer 1..100 '" .. text .. "'")
      end
    elseif a == "--offsets" then
      local text = value(a)
      local r, g, b = text:match("^(%-?%d+),(%-?%d+),(%-?%d+)$")
      if not r then usageError("offsets are three integers R,G,B '" .. text .. "'") end
      options.offsets = { tonumber(r), tonumber(g), tonumber(b) }
    else
      usageError("unknown option '" .. a .. "'")
    end
    i = i + 1
  end
end
local input, output = paths[1], paths[2]
if options.estimateOnly then
  if not input or output or options.offsets then usageError("--estimate-only takes IN alone") end
elseif not input or not output or paths[3] then
  usageError("IN and OUT expected")
end

-- The two pictures side by side with a white gap between them, built row by
-- row from the stored bytes.
local function sideBySide(left, right)
  local width, height = left:width(), left:height()
  local gap = 8
  local pair = NewBitmap(2 * width + gap, height)
  local bytes = 3 * width
  local white = string.rep("\255", 3 * gap)
  local padding = string.rep("\0", pair:stride() - (2 * bytes + 3 * gap))
  for y = 0, height - 1 do
    pair:setRow(y, left:getRow(y):sub(1, bytes) .. white .. right:getRow(y):sub(1, bytes) .. padding)
  end
  return pair
end

local function printOffsets(label, offsets)
  say(string.format("%s: red %d, green %d, blue %d", label, offsets[1], offsets[2], offsets[3]))
end

local picture, message = LoadBitmap(input)
if not picture then fail(message) end

-- Stopped by Ctrl-C (or failed), a command returns nothing: the script then
-- ends without writing.
local offsets = options.offsets
if not offsets then
  offsets = GetAutoColor(picture)
  if not offsets then fail("no offsets (stopped or failed)") end
  if options.estimateOnly then
    printOffsets("estimate", offsets)
    return
  end
end
printOffsets("offsets", offsets)

local balanced = ColorCorrection(picture, offsets)
if not balanced then fail("the correction did not finish") end
-- The result is the same photo: its colour profile, camera data,
-- orientation and print size go with it.
balanced:setMetadata(picture:metadata())
balanced:setResolution(picture:resolution())

local saveOptions = { quality = options.quality, metadata = not options.noMetadata }
local saved, saveMessage = SaveBitmap(balanced, output, saveOptions)
if not saved then fail(saveMessage) end
say("balanced: " .. output)

if options.sideBySide then
  assert(SaveBitmap(sideBySide(picture, balanced), options.sideBySide, saveOptions))
  say("before/after: " .. options.sideBySide)
end
