-- Cancelling a command the way a host does: RaiseCancel sets the process's
-- semaphore, the command stops at its next band and the script goes on.
dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")
local tall = filled(8, 400, 10, 20, 30)

-- From the script's CallBack, in the middle of a command.
posted = {}
function CallBack(text)
  posted[#posted + 1] = text
  if text == "GetAutoColor:%10" then checkeq(RaiseCancel(), true, "RaiseCancel") end
end
checkeq(select("#", GetAutoColor(tall)), 0, "no offsets after cancelling")
checkeq(posted[#posted - 1], "GetAutoColor:%10", "last progress")
checkeq(posted[#posted], "GetAutoColor:FALSE", "outcome")

-- The request was consumed: the next command runs to its end.
recordStatus()
local corrected = ColorCorrection(tall, {1, 1, 1})
checkeq(posted[#posted], "ColorCorrection:OK", "the next command")
checkeq(select(1, corrected:getPixel(7, 399)), 11, "its result")

-- Raised before a command, the request stops it at its first band.
posted = {}
RaiseCancel(7)
checkeq(select("#", ColorCorrection(tall, {1, 1, 1})), 0, "no bitmap after cancelling")
checkeq(table.concat(posted, "|"), "ColorCorrection:FALSE", "strings of a command cancelled at once")

-- A value of 0 withdraws the request.
posted = {}
RaiseCancel()
RaiseCancel(0)
check(GetAutoColor(tall), "offsets after a withdrawn request")
checkeq(posted[#posted], "GetAutoColor:OK", "outcome")

checkerr("bad argument #1 to 'RaiseCancel' (out of range)", function() RaiseCancel(-1) end)
checkerr("bad argument #1 to 'RaiseCancel' (out of range)", function() RaiseCancel(32768) end)
checkerr("bad argument #1 to 'RaiseCancel' (number expected, got table)", function() RaiseCancel({}) end)
