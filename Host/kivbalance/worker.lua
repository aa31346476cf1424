-- kivbalance's worker: balances photo after photo in one kivhost, as
-- kivbalance asks, and answers each job on descriptor 3. The records and
-- the exit statuses are described in kivbalance's WorkerRecord.h.
--
--   kivhost -q worker.lua 3>RESULTS <JOBS
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
package.path = here .. "?.lua;" .. package.path
local balancejob = require("balancejob")

local kDone, kBadJob = 0, 3
local jobHeader, resultHeader = "kivbalance-job 1", "kivbalance-result 1"

local function badJob(message)
  io.stderr:write("kivbalance worker: ", message, "\n")
  os.exit(kBadJob)
end

local function escape(value)
  return (value:gsub("[%c\\]", function(c)
    if c == "\\" then return "\\\\" end
    if c == "\n" then return "\\n" end
    return string.format("\\x%02x", c:byte())
  end))
end

-- nil when the text is not in the escaped form.
local function unescape(text)
  if text:find("%c") then return nil end
  local parts, i = {}, 1
  while true do
    local at = text:find("\\", i, true)
    if not at then break end
    parts[#parts + 1] = text:sub(i, at - 1)
    local c, hex = text:sub(at + 1, at + 1), text:sub(at + 2, at + 3)
    if c == "\\" or c == "n" then
      parts[#parts + 1] = c == "n" and "\n" or "\\"
      i = at + 2
    elseif c == "x" and hex:match("^[0-9a-f][0-9a-f]$") then
      parts[#parts + 1] = string.char(tonumber(hex, 16))
      i = at + 4
    else
      return nil
    end
  end
  parts[#parts + 1] = text:sub(i)
  return table.concat(parts)
end

-- The next job's fields, or nil when kivbalance has no more.
local function readJob()
  local first = io.read("*l")
  if first == nil then return nil end
  if first ~= jobHeader then badJob("expected '" .. jobHeader .. "', got '" .. first .. "'") end
  local fields = {}
  for line in io.lines() do
    if line == "" then return fields end
    local key, text = line:match("^([^=]+)=(.*)$")
    local value = text and unescape(text)
    if not value or fields[key] then badJob("a broken line in a job") end
    fields[key] = value
  end
  badJob("a job cut short")
end

local function triple(text)
  local values = {}
  for part in (text .. ","):gmatch("([^,]*),") do values[#values + 1] = tonumber(part) end
  if #values ~= 3 or not (values[1] and values[2] and values[3]) then
    badJob("not three numbers '" .. text .. "'")
  end
  return values
end

local function number(text)
  if text == nil then return nil end
  return tonumber(text) or badJob("not a number '" .. text .. "'")
end

local results = assert(io.open("/dev/fd/3", "w"))

local function answer(result)
  local lines = { resultHeader, "status=" .. result.status, "method=" .. escape(result.method) }
  if result.estimate then
    lines[#lines + 1] = "estimate=" .. balancejob.format(result.method, result.estimate)
  end
  if result.applied then
    lines[#lines + 1] = "correction=" .. balancejob.format(result.method, result.applied)
  end
  if result.confidence then
    lines[#lines + 1] = string.format("confidence=%.4f", result.confidence)
  end
  if result.message then lines[#lines + 1] = "message=" .. escape(result.message) end
  if result.note then lines[#lines + 1] = "note=" .. escape(result.note) end
  lines[#lines + 1] = "\n"
  -- Nobody reads the results any more (kivbalance was killed): there are
  -- no more jobs either.
  if not (results:write(table.concat(lines, "\n")) and results:flush()) then os.exit(kDone) end
end

-- A measure job: the gains that make the square of side 2r+1 centred at
-- x,y of the photo as stored (cut at its edges; r by default 1 % of its
-- shorter side, at least 1) neutral in linear light, in the photo's own
-- space: grey world over the square, every pixel counted.
local function measure(fields)
  local result = { status = "failed", method = fields.method }
  local picture, message = LoadBitmap(fields.input)
  if not picture then
    result.message = message
    return result
  end
  local x, y = number(fields.x), number(fields.y)
  local width, height = picture:width(), picture:height()
  local r = number(fields.r) or math.max(1, math.floor(math.min(width, height) / 100 + 0.5))
  if x >= width or y >= height then
    result.message = string.format("the point %d,%d lies outside the photo (%dx%d)", x, y, width,
      height)
    return result
  end
  local left, top = math.max(0, x - r), math.max(0, y - r)
  local right, bottom = math.min(width - 1, x + r), math.min(height - 1, y + r)
  local square = NewBitmap(right - left + 1, bottom - top + 1)
  local padding = string.rep("\0", square:stride() - 3 * (right - left + 1))
  for row = top, bottom do
    square:setRow(row - top, picture:getRow(row):sub(3 * left + 1, 3 * (right + 1)) .. padding)
  end
  local gains = GetAutoWhite(square, { method = "grey-world", guard = false,
                                       profile = picture:metadata().icc })
  if not gains then
    result.message = "no gains (stopped or failed)"
    return result
  end
  result.status, result.estimate, result.note = "ok", gains, gains.note
  return result
end

while true do
  local fields = readJob()
  if not fields then break end
  if fields.task ~= "estimate" and fields.task ~= "balance" and fields.task ~= "measure" then
    badJob("unknown task '" .. tostring(fields.task) .. "'")
  end
  local job = {
    input = fields.input or badJob("a job without input"),
    output = fields.task == "balance" and (fields.output or badJob("a job without output")) or nil,
    method = fields.method or badJob("a job without method"),
    correction = fields.correction and triple(fields.correction),
    strength = number(fields.strength),
    quality = number(fields.quality),
    subsampling = fields.subsampling,
    metadata = fields.metadata ~= "no",
    thumbnails = fields.thumbnails,
    thumbnailSize = number(fields["thumbnail-size"]),
  }
  local ran, result
  if fields.task == "measure" then
    ran, result = pcall(measure, fields)
  else
    ran, result = pcall(balancejob.run, job, function(partial)
      answer({ status = "saving", method = partial.method, estimate = partial.estimate,
               confidence = partial.confidence, applied = partial.applied })
    end)
  end
  if not ran then
    result = { status = "failed", method = job.method, message = tostring(result) }
  end
  answer(result)
  -- The photo's bitmaps are freed before the next one is read, so that the
  -- next reuses their memory.
  result = nil
  collectgarbage("collect")
end
