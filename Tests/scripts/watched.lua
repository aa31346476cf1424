-- The globals kivhost wraps for its signal watcher (the commands, os.execute,
-- io.popen) behave as they did: the same argument errors, and the programs
-- they start receive SIGINT, SIGTERM and SIGHUP although kivhost's own
-- threads block them.
dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

local function message(f)
  local ok, text = pcall(f)
  check(not ok, "an error")
  return text
end

-- Each raised on the line it is written on, named as it is called.
local cases = {
  {function() GetAutoColor() end, "bad argument #1 to 'GetAutoColor' (userdata expected, got no value)"},
  {function() ColorCorrection(NewBitmap(1, 1), {}) end, "bad argument #2 to 'ColorCorrection' (three offsets expected)"},
  {function() io.popen() end, "bad argument #1 to 'popen' (string expected, got no value)"},
  {function() os.execute({}) end, "bad argument #1 to 'execute' (string expected, got table)"},
  {function() local alias = GetAutoColor; alias() end, "bad argument #1 to 'alias' (userdata expected, got no value)"},
}
for _, case in ipairs(cases) do
  -- The chunk's name as messages give it: Lua shortens a long path.
  local info = debug.getinfo(case[1], "S")
  local where = info.short_src .. ":" .. info.linedefined .. ": "
  checkeq(message(case[1]), where .. case[2], "message")
end
-- Called from C, as by pcall: no name and no line, as before.
checkeq(select(2, pcall(GetAutoColor)), "bad argument #1 to '?' (userdata expected, got no value)",
  "called by pcall")

-- SigBlk of a started program, in hexadecimal: SIGHUP, SIGINT and SIGTERM
-- are its bits 0, 1 and 14. The programs are exec'd by the shell: a /bin/sh
-- such as dash clears the mask of the children it forks, so that a program
-- forked from it would pass whatever kivhost gave the shell.
local function blocksEnding(status)
  local mask = tonumber(status:match("SigBlk:%s*%x*(%x%x%x%x)%s"), 16)
  return mask % 4 ~= 0 or math.floor(mask / 16384) % 2 ~= 0
end
local piped = io.popen("exec cat /proc/self/status"):read("*a")
check(not blocksEnding(piped), "io.popen's program blocks them")
os.execute("exec cat /proc/self/status > status.txt")
local file = assert(io.open("status.txt"))
local executed = file:read("*a")
file:close()
check(not blocksEnding(executed), "os.execute's program blocks them")
