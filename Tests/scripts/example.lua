-- The example script's gain methods: what it writes is what GetAutoWhite
-- and WhiteBalance give, and --method offsets what the colour-correction
-- plug-in gives, as before.
dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")
local balance = assert(loadfile(assert(..., "the example script is the first argument")))

-- A warm picture with some structure, for every estimator; 7 pixels wide,
-- so that rows need padding.
local source = NewBitmap(7, 6)
for y = 0, 5 do
  for x = 0, 6 do source:setPixel(x, y, 120 + 15 * x, 90 + 10 * y, 40 + 5 * (x + y) % 60) end
end
assert(SaveBitmap(source, "warm.png"))
local picture = assert(LoadBitmap("warm.png"))

local cases = {
  { args = { "--method", "offsets" },
    expected = function() return ColorCorrection(picture, GetAutoColor(picture)) end },
  { args = {}, expected = function() return ColorCorrection(picture, GetAutoColor(picture)) end },
  { args = { "--gains", "1.5,1,0.5", "--strength", "0.5" },
    expected = function() return WhiteBalance(picture, { 1.5, 1, 0.5 }, { strength = 0.5 }) end },
}
for _, method in ipairs({ "auto", "grey-world", "shades-of-grey", "grey-edge", "white-patch" }) do
  cases[#cases + 1] = {
    args = { "--method", method },
    -- Estimated gains are applied as the reports keep them, to four decimals.
    expected = function()
      local gains = GetAutoWhite(picture, { method = method })
      for c = 1, 3 do gains[c] = tonumber(string.format("%.4f", gains[c])) end
      return WhiteBalance(picture, gains)
    end,
  }
end

for _, case in ipairs(cases) do
  local what = table.concat(case.args, " ")
  local args = { unpack(case.args) }
  args[#args + 1] = "warm.png"
  args[#args + 1] = "out.png"
  balance(unpack(args))
  check(samePixels(assert(LoadBitmap("out.png")), case.expected()), what)
end
