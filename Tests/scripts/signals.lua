-- What kivhost does on signals, driven by Signals_test: the script prints
-- "ready" (to standard error in mode "waiting") when the test may send its
-- signal, and reads a line from standard input where it must wait for the
-- test.
--   kivhost signals.lua MODE
local mode = ...
-- Compiled loops do not run hooks; the interrupt must meet interpreted code.
if jit then jit.off() end

local function say(text)
  io.stdout:write(text, "\n")
  io.stdout:flush()
end

dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

-- Enough bands for a stop in the middle.
local function tallPicture() return filled(8, 400, 10, 20, 30) end

-- GetAutoColor, pausing for the test when CallBack gets `pause`; prints
-- its outcome.
local function pausedCommand(pause)
  local posted = {}
  function CallBack(text)
    posted[#posted + 1] = text
    if text == pause then
      say("ready")
      io.read("*l")
    end
  end
  local offsets = GetAutoColor(tallPicture())
  say("command " .. tostring(offsets ~= nil) .. " " .. posted[#posted])
end

local function nextCommand()
  local posted = {}
  function CallBack(text) posted[#posted + 1] = text end
  GetAutoColor(tallPicture())
  say("next " .. posted[#posted])
end

if mode == "command" then
  pausedCommand("GetAutoColor:%10")
  nextCommand()
elseif mode == "single" then
  pausedCommand("GetAutoColor:%10")
elseif mode == "command-end" then
  say("interrupt " .. select(2, pcall(pausedCommand, "GetAutoColor:OK")))
  nextCommand()
elseif mode == "lua" then
  say("interrupt " .. select(2, pcall(function()
    say("ready")
    while true do end
  end)))
  nextCommand()
elseif mode == "waiting" then
  RaiseCancel(0)
  -- Still in the buffer when a signal ends the process; "ready" goes to
  -- standard error, which has none.
  io.stdout:write("printed\n")
  io.stderr:write("ready\n")
  io.read("*l")
elseif mode == "raise" then
  local raised, message = RaiseCancel()
  say("raise " .. tostring(raised) .. " " .. tostring(message))
  nextCommand()
elseif mode == "commands" then
  nextCommand()
else
  error("unknown mode " .. tostring(mode))
end
