-- Colour balance of one photo.
--
--   kivhost examples/autobalance.lua IN OUT [OPTION ...]
--   kivhost examples/autobalance.lua --estimate-only IN
--
-- Estimates the offsets with GetAutoColor, applies them with
-- ColorCorrection and writes the result to OUT; with a gain method, the
-- gains in linear light with GetAutoWhite and WhiteBalance. Options:
--   --method NAME        offsets (the default: GetAutoColor and
--                        ColorCorrection), or a method of GetAutoWhite: auto,
--                        grey-world, shades-of-grey, grey-edge, white-patch
--   --strength S         with a gain method, apply the gains to the power S
--                        (0..1, default 1)
--   --gains R,G,B        apply these gains; nothing is estimated
--   --side-by-side FILE  also write the input and the result side by side,
--                        upright and labelled
--   --side-by-side-size N  the pair's pictures at most N pixels on their long side
--   --thumbnails PREFIX  also write PREFIX-before.jpg and PREFIX-after.jpg,
--                        upright, for a contact sheet
--   --thumbnail-size N   their long side (default 320)
--   --offsets R,G,B      apply these offsets; nothing is estimated
--   --estimate-only      print the estimate, write nothing
--   --quality Q          JPEG and lossy WebP quality 1..100
--   --subsampling S      JPEG chroma subsampling, 444 or 420
--   --no-metadata        write no metadata nor resolution
-- The job itself (load, estimate, correct, save, thumbnails) is
-- kivbalance's own module, which this script loads: from its own folder
-- once installed or built, from kivbalance's folder in the source tree.
local usage = "usage: kivhost autobalance.lua [--method NAME] [--strength S] [--gains R,G,B]"
  .. " [--offsets R,G,B] [--quality Q] [--subsampling S]"
  .. " [--no-metadata] [--side-by-side FILE [--side-by-side-size N]]"
  .. " [--thumbnails PREFIX [--thumbnail-size N]] IN OUT\n"
  .. "       kivhost autobalance.lua [--method NAME] --estimate-only IN\n"

-- Each line the reader takes is flushed at once, so that it has the
-- offsets before the photo is saved, even when a signal then ends the run.
-- setvbuf("line") would not do: the C library keeps the buffering of a
-- stream already written to, and kivhost may write to it before the script
-- runs.
local function say(line)
  io.stdout:write(line, "\n")
  io.stdout:flush()
end

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
package.path = here .. "?.lua;" .. here .. "../Host/kivbalance/?.lua;" .. package.path
local balancejob = require("balancejob")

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
    elseif a == "--thumbnails" then
      options.thumbnails = value(a)
    elseif a == "--side-by-side-size" or a == "--thumbnail-size" then
      local text = value(a)
      local size = tonumber(text)
      if not size or size % 1 ~= 0 or size < 1 or size > 65535 then
        usageError(a:sub(3) .. " is an integer 1..65535 '" .. text .. "'")
      end
      options[a == "--thumbnail-size" and "thumbnailSize" or "sideBySideSize"] = size
    elseif a == "--subsampling" then
      options.subsampling = value(a)
      if options.subsampling ~= "420" and options.subsampling ~= "444" then
        usageError("subsampling is 420 or 444 '" .. options.subsampling .. "'")
      end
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
    elseif a == "--method" then
      options.method = value(a)
      local known = { offsets = true, auto = true, ["grey-world"] = true,
        ["shades-of-grey"] = true, ["grey-edge"] = true, ["white-patch"] = true }
      if not known[options.method] then
        usageError("method is offsets, auto, grey-world, shades-of-grey, grey-edge or white-patch '"
          .. options.method .. "'")
      end
    elseif a == "--strength" then
      local text = value(a)
      options.strength = tonumber(text)
      if not options.strength or not (options.strength >= 0 and options.strength <= 1) then
        usageError("strength is a number 0..1 '" .. text .. "'")
      end
    elseif a == "--gains" then
      local text = value(a)
      local gains = {}
      for part in (text .. ","):gmatch("([^,]*),") do gains[#gains + 1] = tonumber(part) or 0 end
      for c = 1, 3 do
        if #gains ~= 3 or not (gains[c] > 0 and gains[c] < math.huge) then
          usageError("gains are three positive numbers R,G,B '" .. text .. "'")
        end
      end
      options.gains = gains
    else
      usageError("unknown option '" .. a .. "'")
    end
    i = i + 1
  end
end
local input, output = paths[1], paths[2]
-- Gains in linear light, estimated or given, or offsets as the
-- colour-correction plug-in has them.
local withGains = options.gains ~= nil or (options.method or "offsets") ~= "offsets"
if withGains and options.offsets then
  usageError("--offsets is for --method offsets")
elseif options.method == "offsets" and options.gains then
  usageError("--method offsets takes no --gains")
elseif not withGains and options.strength then
  usageError("--strength is for gains (--gains, or a --method other than offsets)")
end
if options.estimateOnly then
  if not input or output or options.offsets or options.gains then
    usageError("--estimate-only takes IN alone")
  end
elseif not input or not output or paths[3] then
  usageError("IN and OUT expected")
end

-- Letters of the labels, 5 x 7 cells.
local glyphs = {
  a = { ".....", ".....", ".###.", "....#", ".####", "#...#", ".####" },
  b = { "#....", "#....", "####.", "#...#", "#...#", "#...#", "####." },
  e = { ".....", ".....", ".###.", "#...#", "#####", "#....", ".###." },
  f = { "..##.", ".#...", "####.", ".#...", ".#...", ".#...", ".#..." },
  o = { ".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###." },
  r = { ".....", ".....", "#.##.", "##..#", "#....", "#....", "#...." },
  t = { ".#...", ".#...", "####.", ".#...", ".#...", ".#..#", "..##." },
}

-- Row `cell` (0..6) of `word` in cells, "#" ink and "." paper.
local function wordRow(word, cell)
  local parts = {}
  for letter in word:gmatch(".") do parts[#parts + 1] = glyphs[letter][cell + 1] end
  return table.concat(parts, ".")
end

-- `width` pixels of one label row: the word centred, each cell `scale`
-- pixels wide, dark on white.
local function labelPixels(word, cell, width, scale)
  local white, ink = "\255\255\255", "\40\40\40"
  local cells = cell and wordRow(word, cell) or string.rep(".", 6 * #word - 1)
  local margin = math.floor((width - #cells * scale) / 2)
  local row = { string.rep(white, margin) }
  for c in cells:gmatch(".") do row[#row + 1] = string.rep(c == "#" and ink or white, scale) end
  row[#row + 1] = string.rep(white, width - margin - #cells * scale)
  return table.concat(row)
end

-- The two pictures side by side with a white gap between them under a
-- band labelled "before" and "after", built row by row from the stored
-- bytes.
local function sideBySide(left, right)
  local width, height = left:width(), left:height()
  local gap = 8
  local scale = math.min(math.max(1, math.floor(width / 120)), 12, math.floor(width / 40))
  local band = scale > 0 and 11 * scale or 0
  local pair = NewBitmap(2 * width + gap, height + band)
  local bytes = 3 * width
  local white = string.rep("\255", 3 * gap)
  local padding = string.rep("\0", pair:stride() - (2 * bytes + 3 * gap))
  for y = 0, band - 1 do
    local cell = math.floor(y / scale) - 2
    if cell < 0 or cell > 6 then cell = nil end
    pair:setRow(y, labelPixels("before", cell, width, scale) .. white
      .. labelPixels("after", cell, width, scale) .. padding)
  end
  for y = 0, height - 1 do
    pair:setRow(band + y, left:getRow(y):sub(1, bytes) .. white .. right:getRow(y):sub(1, bytes)
      .. padding)
  end
  return pair
end

local function printCorrection(label, method, values)
  if method == "offsets" then
    say(string.format("%s: red %d, green %d, blue %d", label, values[1], values[2], values[3]))
  else
    say(string.format("%s: red %.4f, green %.4f, blue %.4f", label, values[1], values[2], values[3]))
  end
end

-- Gains in linear light, estimated or given, or offsets as the
-- colour-correction plug-in has them.
local method = withGains and (options.method or "auto") or "offsets"
local strength = options.strength or 1
local result = balancejob.run({
  input = input,
  output = not options.estimateOnly and output or nil,
  method = method,
  correction = options.gains or options.offsets,
  strength = strength,
  quality = options.quality,
  subsampling = options.subsampling,
  metadata = not options.noMetadata,
  thumbnails = options.thumbnails,
  thumbnailSize = options.thumbnailSize,
}, function(partial)
  local applied = partial.correction
  if method ~= "offsets" then
    applied = { applied[1] ^ strength, applied[2] ^ strength, applied[3] ^ strength }
  end
  printCorrection(method == "offsets" and "offsets" or "gains", method, applied)
end)
if result.status ~= "ok" then fail(result.message) end
if result.note then say(result.note) end
if options.estimateOnly then
  printCorrection("estimate", method, result.estimate)
  return
end
say("balanced: " .. output)
local picture, balanced = result.picture, result.balanced

-- Upright, the pair must not carry the orientation that would turn it again.
if options.sideBySide then
  local before = assert(picture:upright(options.sideBySideSize))
  local after = assert(balanced:upright(options.sideBySideSize))
  local pairOptions = {
    quality = options.quality, subsampling = options.subsampling, metadata = false,
  }
  assert(SaveBitmap(assert(sideBySide(before, after)), options.sideBySide, pairOptions))
  say("before/after: " .. options.sideBySide)
end
