-- The one-photo job, or its first phases, for timing each phase by
-- difference:  kivhost job.lua IN OUT PHASES
-- PHASES 1: load; 2: and estimate; 3: and apply; 4: and save (the whole job).
local input, output, phases = ...
phases = tonumber(phases) or 4
CallBack = function() end
local picture = assert(LoadBitmap(input))
if phases < 2 then return end
local offsets = assert(GetAutoColor(picture))
if phases < 3 then return end
local balanced = assert(ColorCorrection(picture, offsets))
if phases < 4 then return end
assert(SaveBitmap(balanced, output))
