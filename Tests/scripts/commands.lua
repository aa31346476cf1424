-- GetAutoColor and ColorCorrection on bitmaps from real files, and the
-- status strings that a script's CallBack receives.
--   kivhost commands.lua SAMPLE.jpg
dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")
local sample = assert(..., "the sample JPEG is the first argument")
recordStatus()

-- A 6 x 3 picture written as PPM by hand: rows of 18 bytes padded to 20.
writeBytes("two.ppm", "P6\n6 3\n255\n" .. string.rep("\100\150\200", 17) .. "\250\3\60")
local picture = assert(LoadBitmap("two.ppm"))

local corrected = ColorCorrection(picture, {10, -5, 0})
checkeq(posted[#posted], "ColorCorrection:OK", "outcome")
assert(SaveBitmap(corrected, "corrected.png"))
local reloaded = assert(LoadBitmap("corrected.png"))
local r, g, b = reloaded:getPixel(0, 0)
checkeq(r .. "," .. g .. "," .. b, "110,145,200", "offsets added")
r, g, b = reloaded:getPixel(5, 2)
checkeq(r .. "," .. g .. "," .. b, "255,0,60", "saturated at both ends")
r, g, b = picture:getPixel(5, 2)
checkeq(r .. "," .. g .. "," .. b, "250,3,60", "the source is unchanged")

-- A grey picture needs no correction.
posted = {}
local offsets = GetAutoColor(filled(6, 3, 90, 90, 90))
checkeq(table.concat(offsets, ","), "0,0,0", "grey offsets")
checkeq(posted[#posted], "GetAutoColor:OK", "outcome")

-- A tall picture goes in bands: rising progress, then the outcome. (An
-- unchanged percentage is not posted again within ten seconds, so the 0 of
-- the command before may hide this one's first string.)
posted = {}
GetAutoColor(filled(8, 400, 10, 20, 30))
check(#posted > 40, #posted .. " status strings for 50 bands")
checkeq(posted[#posted], "GetAutoColor:OK", "last string")
local last = -1
for i = 1, #posted - 1 do
  local percent = tonumber(posted[i]:match("^GetAutoColor:%%(%d+)$"))
  check(percent and percent > last and percent < 100, "progress string " .. posted[i])
  last = percent
end

-- Only format 3 is corrected; other bitmaps fail with a reason.
posted = {}
checkeq(select("#", ColorCorrection(NewBitmap(4, 4, 1), {1, 2, 3})), 0, "no result")
checkeq(select("#", GetAutoColor(NewBitmap(4, 4, 5))), 0, "no result")
checkeq(table.concat(posted, "|"),
  "ColorCorrection:FAIL - Only RGB images supported.|GetAutoColor:FAIL - Only RGB images supported.",
  "outcomes for other formats")

-- Argument errors raise and post nothing.
posted = {}
checkerr("bad argument", function() GetAutoColor({}) end)
checkerr("bad argument", function() ColorCorrection(picture, {1, "much", 2}) end)
checkeq(#posted, 0, "status strings after argument errors")
-- Offsets that are no table at all are a failed command instead.
checkeq(select("#", ColorCorrection(picture, "red")), 0, "no result")
checkeq(table.concat(posted, "|"), "ColorCorrection:FAIL", "outcome without offsets")

-- The sample photo: the estimate takes red away and adds blue, and the
-- correction halves the gap between red and blue (half way to grey).
local photo = assert(LoadBitmap(sample))
offsets = GetAutoColor(photo)
check(offsets[1] < 0 and offsets[3] > 0, "offsets " .. table.concat(offsets, ","))
local balanced = ColorCorrection(photo, offsets)
assert(SaveBitmap(balanced, "balanced.jpg"))
local mr, _, mb = means(photo)
local br, _, bb = means(assert(LoadBitmap("balanced.jpg")))
check(math.abs(br - bb) < 0.6 * math.abs(mr - mb),
  string.format("red-blue gap %.1f after, %.1f before", br - bb, mr - mb))
