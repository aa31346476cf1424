-- One photo's balance, as kivbalance's workers and the example script do
-- it: load, estimate the light (or take the correction given), correct,
-- carry the metadata and resolution over, save; thumbnails for a contact
-- sheet on request.
--
--   local balancejob = require("balancejob")
--   local result = balancejob.run({ input = IN, output = OUT, method = "offsets" })
local balancejob = {}

-- Gains are kept to four decimals, as reports write them, so that a
-- correction read back from a report is the very one that was applied.
local function fourDecimals(gains)
  local kept = {}
  for c = 1, 3 do kept[c] = tonumber(string.format("%.4f", gains[c])) end
  return kept
end

-- "R,G,B": integers for offsets, gains with four decimals.
function balancejob.format(method, values)
  local form = method == "offsets" and "%d,%d,%d" or "%.4f,%.4f,%.4f"
  return string.format(form, values[1], values[2], values[3])
end

-- The photo's ICC profile, in whose space the gain methods work (nil: sRGB).
local function profileOf(picture)
  return picture:metadata().icc
end

-- The estimate of `picture` by `method`, or nil and why. Stopped by
-- Ctrl-C (or failed), a command returns nothing.
function balancejob.estimate(picture, method)
  if method == "offsets" then
    local offsets = GetAutoColor(picture)
    if not offsets then return nil, "no offsets (stopped or failed)" end
    return offsets
  end
  if not GetAutoWhite then return nil, "the white-balance plug-in is not loaded" end
  local gains = GetAutoWhite(picture, { method = method, profile = profileOf(picture) })
  if not gains then return nil, "no gains (stopped or failed)" end
  return fourDecimals(gains), gains.confidence, gains.note
end

-- The correction applied, as reports write it: offsets as they are, gains
-- to the power `strength` (1 when absent), to four decimals.
function balancejob.applied(method, correction, strength)
  if method == "offsets" or not strength or strength == 1 then return correction end
  local weakened = {}
  for c = 1, 3 do weakened[c] = correction[c] ^ strength end
  return fourDecimals(weakened)
end

-- `picture` corrected by offsets, or by gains at `strength` in the space of
-- its profile; the result is the same photo, so its colour profile, camera
-- data, orientation and print size go with it. Gains also give the note on
-- a profile that was not used.
function balancejob.correct(picture, method, correction, strength)
  local balanced, said
  if method == "offsets" then
    balanced = ColorCorrection(picture, correction)
  elseif not WhiteBalance then
    return nil, "the white-balance plug-in is not loaded"
  else
    -- Above 1 (a review's decision), the plug-in is given the gains at
    -- that strength, as the report writes them.
    if strength and strength > 1 then
      correction, strength = balancejob.applied(method, correction, strength), 1
    end
    balanced, said = WhiteBalance(picture, correction,
      { strength = strength or 1, profile = profileOf(picture) })
  end
  if not balanced then return nil, "the correction did not finish" end
  balanced:setMetadata(picture:metadata())
  balanced:setResolution(picture:resolution())
  return balanced, nil, said and said.note
end

-- A thumbnail for the contact sheet, upright and so without metadata, and
-- so converted to sRGB from the photo's profile (through the white-balance
-- plug-in, the one place that knows colour spaces). It is no part of the
-- result: one that cannot be made is said and the photo goes on.
local function thumbnail(job, picture, which)
  if not job.thumbnails then return end
  local small, message = picture:upright(job.thumbnailSize or 320)
  local profile = profileOf(picture)
  if small and profile and WhiteBalance then
    small = WhiteBalance(small, { 1, 1, 1 },
      { profile = profile, toSrgb = true, keepClipped = false })
    if not small then message = "not converted to sRGB" end
  end
  if small then
    small, message = SaveBitmap(small, job.thumbnails .. "-" .. which .. ".jpg",
      { quality = 80, subsampling = "420", metadata = false, durable = false })
  end
  if not small then io.stderr:write("thumbnail not written: " .. message .. "\n") end
end

-- Beside the thumbnails, the photo as it is stored, "WIDTH HEIGHT
-- ORIENTATION": the sheet turns a click on the upright thumbnail into the
-- stored pixel that a neutral was picked at.
local function storedShape(job, picture)
  if not job.thumbnails then return end
  local line = string.format("%d %d %d\n", picture:width(), picture:height(),
    picture:metadata().orientation or 1)
  local file, message = io.open(job.thumbnails .. "-photo.txt", "w")
  if file then
    local written, writeMessage = file:write(line)
    local closed, closeMessage = file:close()
    if written and closed then return end
    message = writeMessage or closeMessage
  end
  io.stderr:write("thumbnail not written: " .. tostring(message) .. "\n")
end

-- job: input; output (nil: estimate only); method; correction (nil:
-- estimate one); strength; quality; subsampling; metadata (false: write
-- none); thumbnails (a prefix: PREFIX-before.jpg, PREFIX-after.jpg and
-- PREFIX-photo.txt are written) and thumbnailSize.
-- saving(result), when given, is called just before the save. Returns the
-- result: status ("ok" or "failed"), method, estimate (and its confidence,
-- from the gain methods), correction (the one given or estimated, once
-- known) and applied (that one at the strength), message, note (why the
-- photo's profile was not used, by the gain methods), and the pictures
-- (picture, balanced) for the caller.
function balancejob.run(job, saving)
  local result = { status = "failed", method = job.method }
  local picture, message = LoadBitmap(job.input)
  if not picture then
    result.message = message
    return result
  end
  result.picture = picture
  thumbnail(job, picture, "before")
  storedShape(job, picture)
  local correction, note = job.correction, nil
  if not correction then
    correction, message, note = balancejob.estimate(picture, job.method)
    if not correction then
      result.message = message
      return result
    end
    result.estimate, result.confidence = correction, message
  end
  result.note = note
  if not job.output then
    result.status = "ok"
    return result
  end
  result.correction = correction
  result.applied = balancejob.applied(job.method, correction, job.strength)
  local balanced
  local correctionNote
  balanced, message, correctionNote = balancejob.correct(picture, job.method, correction,
    job.strength)
  if not balanced then
    result.message = message
    return result
  end
  result.note = result.note or correctionNote
  result.balanced = balanced
  if saving then saving(result) end
  local saved, saveMessage = SaveBitmap(balanced, job.output, {
    quality = job.quality, subsampling = job.subsampling, metadata = job.metadata ~= false,
  })
  if not saved then
    result.message = saveMessage
    return result
  end
  result.status = "ok"
  thumbnail(job, balanced, "after")
  return result
end

return balancejob
