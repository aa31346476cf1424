-- What kivhost does around a script, one behaviour per mode; run.cmake
-- checks the exit status and the output.
--   kivhost [OPTIONS] cli.lua MODE [ARG ...]
local mode = ...

-- Waits, 30 seconds at most, until this kivhost's cancellation set (key
-- ftok(".", pid): the pid's low byte, the device's low byte, the inode's
-- low 16 bits) holds a request in semaphore 0.
local function awaitCancelRequest()
  local shell = io.popen([[
key=$(printf '0x%02x%02x%04x' $((PPID & 255)) $(($(stat -c %d .) & 255)) $(($(stat -c %i .) & 65535)))
for _ in $(seq 600); do
  set=$(ipcs -s | awk -v key="$key" '$1 == key { print $2 }')
  if [ -n "$set" ] && ipcs -s -i "$set" | awk '$1 == "0" && $2 > 0 { raised = 1 } END { exit !raised }'; then
    echo raised
    exit
  fi
  sleep 0.05
done]])
  local answer = shell:read("*a")
  shell:close()
  return answer:find("raised") ~= nil
end

local function tallPicture()
  local picture = NewBitmap(8, 400)
  local row = string.rep("\30\20\10", 8)
  for y = 0, 399 do picture:setRow(y, row) end
  return picture
end

if mode == "args" then
  print(string.format("arg[-1]=%s arg[0]=%s arg[1]=%s arg[2]=%s arg[3]=%s ...=%d",
    tostring(arg[-1]), arg[0], arg[1], tostring(arg[2]), tostring(arg[3]), select("#", ...)))
elseif mode == "raise" then
  error("broken on purpose")
elseif mode == "raise-table" then
  error({})
elseif mode == "exit" then
  os.exit(3)
elseif mode == "report" then
  -- A stride the colour engine cannot step by: the plug-in reports it.
  GetAutoColor(NewBitmap(1, 2, 3, 6))
  ColorCorrection(NewBitmap(4, 4), {0, 0, 0})
elseif mode == "progress" then
  print("offsets " .. type(GetAutoColor(tallPicture())))
elseif mode == "interrupt" then
  -- Ctrl-C as the terminal sends it, from a child process to kivhost.
  local count = tonumber(select(2, ...))
  local posted = {}
  -- What went wrong in CallBack, whose errors the plug-in does not pass on.
  local fault
  function CallBack(text)
    posted[#posted + 1] = text
    if text == "GetAutoColor:%10" then
      -- kivhost's watcher thread raises the semaphore a moment later; a
      -- Ctrl-C after that ends kivhost, within 30 seconds here.
      io.popen("kill -INT $PPID"):close()
      if not awaitCancelRequest() then fault = "no cancellation request after Ctrl-C" end
      if count > 1 and not fault then
        for _ = 2, count do io.popen("kill -INT $PPID"):close() end
        for _ = 1, 600 do io.popen("sleep 0.05"):close() end
        fault = "kivhost outlived a second Ctrl-C"
      end
    end
  end
  local picture = tallPicture()
  local offsets = GetAutoColor(picture)
  if fault then error(fault) end
  print("offsets " .. tostring(offsets) .. " " .. posted[#posted])
  print("then " .. tostring((ColorCorrection(picture, {1, 2, 3}))) .. " " .. posted[#posted])
elseif mode == "warned-load" then
  -- Junk before the sample's second marker: libjpeg warns and decodes.
  local file = assert(io.open(select(2, ...), "rb"))
  local jpeg = file:read("*a")
  file:close()
  local second = 5 + jpeg:byte(5) * 256 + jpeg:byte(6)
  file = assert(io.open("junk.jpg", "wb"))
  file:write(jpeg:sub(1, second - 1), "\0\0\0", jpeg:sub(second))
  file:close()
  print(tostring(LoadBitmap("junk.jpg")))
elseif mode == "semaphore" then
  RaiseCancel()
  print("pid=" .. io.popen("echo $PPID"):read("*l"))
else
  error("unknown mode " .. tostring(mode))
end
