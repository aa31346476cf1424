-- Balances a list of photos with one method, for white_balance_quality.py:
-- the estimate is made on the photo, and the same correction is applied to
-- the photo and to its probe strip.
--
--   kivhost white_balance_quality.lua DATA OUT LIST METHOD
--
-- LIST has one relative path a line; DATA/in/REL and DATA/probe/REL are
-- read, OUT/img/REL and OUT/probe/REL written (their folders must exist).
-- Prints one line a photo: REL, the three values of the correction
-- (offsets or gains) and the confidence, tab-separated.
local data, out, list, method = ...
if not method then
  io.stderr:write("usage: kivhost white_balance_quality.lua DATA OUT LIST METHOD\n")
  os.exit(2)
end

local function check(value, message)
  if not value then error(message, 2) end
  return value
end

local function estimate(picture)
  if method == "offsets" then return check(GetAutoColor(picture), "no offsets"), 1 end
  local gains = check(GetAutoWhite(picture, { method = method }), "no gains")
  return gains, gains.confidence
end

local function correct(picture, correction)
  if method == "offsets" then return check(ColorCorrection(picture, correction), "no result") end
  return check(WhiteBalance(picture, correction), "no result")
end

for rel in io.lines(list) do
  local picture = check(LoadBitmap(data .. "/in/" .. rel))
  local probe = check(LoadBitmap(data .. "/probe/" .. rel))
  local correction, confidence = estimate(picture)
  check(SaveBitmap(correct(picture, correction), out .. "/img/" .. rel))
  check(SaveBitmap(correct(probe, correction), out .. "/probe/" .. rel))
  io.write(string.format("%s\t%.9g\t%.9g\t%.9g\t%.4f\n", rel, correction[1], correction[2],
    correction[3], confidence))
end
