-- The one-photo job, or its first phases, for timing each phase:
--   kivhost job.lua IN OUT PHASES [cpu]
-- PHASES 1: load; 2: and estimate; 3: and apply; 4: and save (the whole job).
-- With "cpu", prints the processor time of each phase (all threads).
local input, output, phases, cpu = ...
phases = tonumber(phases) or 4
CallBack = function() end
local times, last = {}, os.clock()
local function done(name)
  local now = os.clock()
  times[#times + 1] = string.format("%s=%.4f", name, now - last)
  last = now
end

local picture = assert(LoadBitmap(input))
done("load")
if phases >= 2 then
  local offsets = assert(GetAutoColor(picture))
  done("estimate")
  if phases >= 3 then
    local balanced = assert(ColorCorrection(picture, offsets))
    done("apply")
    if phases >= 4 then
      assert(SaveBitmap(balanced, output))
      done("save")
    end
  end
end
if cpu == "cpu" then print(table.concat(times, " ")) end
