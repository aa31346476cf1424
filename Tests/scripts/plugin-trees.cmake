# Lays out copies of kivhost with its libraries in trees below ROOT, each
# with the plug-in folders its test needs:
#   nowhere/    none
#   built/      BUILT beside the program: both plug-ins, each also under a
#               link to it, a hidden file and a file no plug-in by its name
#   installed/  INSTALLED (relative to the program's folder) with the
#               white-balance plug-in, BUILT with the colour one
#   empty/      INSTALLED empty, BUILT with the colour one
#   broken/     BUILT with a file named as a plug-in that is none
#   cmake -DROOT=... -DPROGRAM=... -DLIBRARIES=a;b -DCOLOUR=... -DWHITE=...
#         -DINSTALLED=... -DBUILT=... -P plugin-trees.cmake
foreach(tree nowhere built installed empty broken)
  file(REMOVE_RECURSE ${ROOT}/${tree})
  file(MAKE_DIRECTORY ${ROOT}/${tree}/bin)
  file(COPY ${PROGRAM} DESTINATION ${ROOT}/${tree}/bin)
  # The libraries' contents under their SONAMEs, not the links.
  foreach(library IN LISTS LIBRARIES)
    get_filename_component(name ${library} NAME)
    configure_file(${library} ${ROOT}/${tree}/bin/${name} COPYONLY)
  endforeach()
endforeach()

set(built ${ROOT}/built/bin/${BUILT})
file(MAKE_DIRECTORY ${built})
configure_file(${COLOUR} ${built}/libcolour.so.1 COPYONLY)
configure_file(${WHITE} ${built}/libwhite.so.1 COPYONLY)
file(CREATE_LINK libwhite.so.1 ${built}/libwhite.so SYMBOLIC)
file(CREATE_LINK libcolour.so.1 ${built}/libcolour.so SYMBOLIC)
file(WRITE ${built}/.libhidden.so "not a library")
file(WRITE ${built}/README.txt "not a library")

foreach(tree installed empty)
  file(MAKE_DIRECTORY ${ROOT}/${tree}/bin/${INSTALLED} ${ROOT}/${tree}/bin/${BUILT})
  configure_file(${COLOUR} ${ROOT}/${tree}/bin/${BUILT}/libcolour.so.1 COPYONLY)
endforeach()
configure_file(${WHITE} ${ROOT}/installed/bin/${INSTALLED}/libwhite.so.1 COPYONLY)

file(MAKE_DIRECTORY ${ROOT}/broken/bin/${BUILT})
configure_file(${COLOUR} ${ROOT}/broken/bin/${BUILT}/libcolour.so.1 COPYONLY)
file(WRITE ${ROOT}/broken/bin/${BUILT}/libnot.so.1 "not a library")
