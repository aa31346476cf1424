-- SaveBitmap's options and refusals, the metadata a handle keeps, and what
-- saving does to the files around the target: permissions, links, long
-- names, no temporary files left.
dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

local picture = redOnBlue()

local function shell(command)
  local pipe = io.popen(command)
  local output = pipe:read("*a")
  pipe:close()
  return (output:gsub("\n$", ""))
end

local function listing() return shell("ls -A | sort | tr '\\n' ' '") end

-- Every refusal is an argument error raised before anything is written.
local before = listing()
local kinds = "(.png, .jpg, .jpeg, .tif, .tiff, .webp, .ppm, .heic, .heif, .avif or .jxl)"
local refusals = {
  {"bad argument #2 to 'SaveBitmap' (unknown file kind 'x.gif' " .. kinds .. ")",
    picture, "x.gif"},
  {"bad argument #2 to 'SaveBitmap' (unknown file kind 'x' " .. kinds .. ")", picture, "x"},
  {"bad argument #1 to 'SaveBitmap' (format 3 expected, got format 1)",
    NewBitmap(2, 2, 1), "x.png"},
  {"bad argument #3 to 'SaveBitmap' (table expected, got number)", picture, "x.jpg", 92},
  {"bad argument #3 to 'SaveBitmap' (quality 0 not an integer in 1..100)",
    picture, "x.jpg", {quality = 0}},
  {"bad argument #3 to 'SaveBitmap' (quality 101 not an integer in 1..100)",
    picture, "x.jpg", {quality = 101}},
  {"bad argument #3 to 'SaveBitmap' (quality 90.5 not an integer in 1..100)",
    picture, "x.jpg", {quality = 90.5}},
  {"bad argument #3 to 'SaveBitmap' (quality: number expected, got string)",
    picture, "x.jpg", {quality = "90"}},
  {"bad argument #3 to 'SaveBitmap' (subsampling '422' unknown (\"444\" or \"420\"))",
    picture, "x.jpg", {subsampling = "422"}},
  {"bad argument #3 to 'SaveBitmap' (subsampling: string expected, got number)",
    picture, "x.jpg", {subsampling = 420}},
  {"bad argument #3 to 'SaveBitmap' (compression -1 not an integer in 0..9)",
    picture, "x.png", {compression = -1}},
  {"bad argument #3 to 'SaveBitmap' (compression 10 not an integer in 0..9)",
    picture, "x.png", {compression = 10}},
  {"bad argument #3 to 'SaveBitmap' (metadata: boolean expected, got string)",
    picture, "x.png", {metadata = "no"}},
  {"bad argument #3 to 'SaveBitmap' (durable: boolean expected, got number)",
    picture, "x.png", {durable = 0}},
  {"bad argument #3 to 'SaveBitmap' (lossless: boolean expected, got number)",
    picture, "x.jxl", {lossless = 1}},
  {"bad argument #3 to 'SaveBitmap' (unknown option 'qualiti')",
    picture, "x.jpg", {qualiti = 90}},
  {"bad argument #3 to 'SaveBitmap' (option names are strings, got number)",
    picture, "x.jpg", {90}},
}
for _, case in ipairs(refusals) do
  checkerr(case[1], function() SaveBitmap(unpack(case, 2, 4)) end)
end
checkeq(listing(), before, "nothing written by a refused save")

-- Every kind with every option at its limits.
for _, name in ipairs({"a.png", "a.jpg", "a.jpeg", "a.tif", "a.tiff", "a.webp", "a.ppm",
                       "A.JPG", "a.Tif", "a.avif", "a.jxl", "a.JXL"}) do
  assert(SaveBitmap(picture, name))
  assert(SaveBitmap(picture, name, {}))
  assert(SaveBitmap(picture, name, {quality = 1, subsampling = "420", compression = 0,
                                     metadata = false}))
  assert(SaveBitmap(picture, name, {quality = 100, subsampling = "444", compression = 9,
                                     metadata = true}))
  assert(SaveBitmap(picture, name, {lossless = true}))
end
-- A save that is not flushed to disk writes the same file.
assert(SaveBitmap(picture, "quick.png", {durable = false}))
assert(SaveBitmap(picture, "quick.png", {durable = false}))
assert(SaveBitmap(picture, "plain.png"))
check(readBytes("quick.png") == readBytes("plain.png"), "a quick save's file")

-- A handle's metadata: none on new bitmaps and on corrections; set, read
-- back, replaced and cleared as a whole.
local exif = "MM\0*\0\0\0\8\0\1\1\18\0\3\0\0\0\1\0\6\0\0\0\0\0\0"  -- orientation 6
checkeq(next(NewBitmap(2, 2):metadata()), nil, "a new bitmap has no metadata")
local tagged = redOnBlue()
tagged:setMetadata({icc = "profile\0bytes", exif = exif, xmp = "<x/>", other = 1})
local kept = tagged:metadata()
checkeq(kept.icc, "profile\0bytes", "icc")
checkeq(kept.exif, exif, "exif")
checkeq(kept.xmp, "<x/>", "xmp")
checkeq(kept.orientation, 6, "orientation from the EXIF block")
checkeq(kept.other, nil, "other fields are not kept")
check(kept ~= tagged:metadata(), "a new table each time")
kept.icc = "changed"
checkeq(tagged:metadata().icc, "profile\0bytes", "the table is a copy")
checkeq(next(ColorCorrection(tagged, {1, 2, 3}):metadata()), nil, "a correction has none")
tagged:setMetadata({xmp = "<y/>"})
kept = tagged:metadata()
check(kept.icc == nil and kept.exif == nil and kept.orientation == nil and kept.xmp == "<y/>",
  "absent fields are cleared")
tagged:setMetadata({exif = "not a TIFF block"})
checkeq(tagged:metadata().orientation, nil, "no orientation from a damaged block")
checkeq(tagged:metadata().exif, "not a TIFF block", "a damaged block is kept as it is")
assert(SaveBitmap(tagged, "damaged.jpg"))
tagged:setMetadata(nil)
checkeq(next(tagged:metadata()), nil, "nil clears")
tagged:setMetadata({icc = "p"})
tagged:setMetadata()
checkeq(next(tagged:metadata()), nil, "no argument clears")
checkerr("bad argument #1 to 'setMetadata' (field 'exif': string expected, got number)",
  function() tagged:setMetadata({exif = 1}) end)
checkerr("bad argument #1 to 'setMetadata' (table expected, got string)",
  function() tagged:setMetadata("icc") end)

-- Metadata dies with its handle: many tagged handles collected, for the
-- leak checks of valgrind and ASan to see (the run itself checks nothing).
for i = 1, 2000 do
  local b = NewBitmap(1, 1)
  b:setMetadata({icc = string.rep("i", 10000), exif = exif})
end
collectgarbage()
collectgarbage()

-- Saving over a file keeps its permission bits.
assert(SaveBitmap(picture, "private.png"))
os.execute("chmod 600 private.png")
assert(SaveBitmap(picture, "private.png"))
checkeq(shell("stat -c %a private.png"), "600", "permissions of a private file")

-- A read-only file is replaced only when the options say force.
os.execute("rm -f readonly.png")
assert(SaveBitmap(picture, "readonly.png"))
os.execute("chmod 444 readonly.png")
checkfail("cannot save 'readonly.png': read-only file", SaveBitmap(picture, "readonly.png"))
assert(SaveBitmap(picture, "readonly.png", {force = true}))
checkeq(shell("stat -c %a readonly.png"), "444", "permissions of a forced save")
checkerr("bad argument #3 to 'SaveBitmap' (force: boolean expected, got number)",
  function() SaveBitmap(picture, "readonly.png", {force = 1}) end)

-- A link's target is replaced and the link kept.
os.execute("mkdir -p real && rm -f link.ppm && ln -s real/target.ppm link.ppm")
assert(SaveBitmap(picture, "link.ppm"))
checkeq(shell("test -L link.ppm && echo link"), "link", "the link stays a link")
checkeq(readBytes("real/target.ppm"), readBytes("a.ppm"), "the link's target written")

-- Any name the system takes: 252 characters.
local long = string.rep("l", 248) .. ".png"
assert(SaveBitmap(picture, long))
assert(SaveBitmap(picture, long))
check(samePixels(assert(LoadBitmap(long)), picture), "long name read back")

checkfail("cannot save 'no/such/dir.webp': No such file or directory",
  SaveBitmap(picture, "no/such/dir.webp"))
check(not listing():find("kivsave", 1, true), "no temporary files: " .. listing())
