# Runs one kelvane-prefs script on a fresh device root and checks how it ends.
#
# The script's header comments say what else is needed:
#   #! device NAME          run with --device NAME (default phone-667)
#   #! app ID NAME          install Applications/NAME.app with bundle identifier ID
#   #! exit N               the exit status to expect (default 0)
#   #! stderr TEXT          standard error must contain TEXT (may be given more than once)
#   #! stdout TEXT          standard output must contain TEXT (may be given more than once)
file(REMOVE_RECURSE ${ROOT})
file(MAKE_DIRECTORY ${ROOT})
file(STRINGS ${SCRIPT} header REGEX "^#! ")
set(device phone-667)
set(expected_exit 0)
set(want_stderr "")
set(want_stdout "")
foreach(line ${header})
  string(REGEX REPLACE "^#! " "" line "${line}")
  if(line MATCHES "^device (.+)$")
    set(device ${CMAKE_MATCH_1})
  elseif(line MATCHES "^app ([^ ]+) (.+)$")
    file(WRITE ${ROOT}/Applications/${CMAKE_MATCH_2}.app/Info.plist
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<plist version=\"1.0\"><dict>
<key>CFBundleIdentifier</key><string>${CMAKE_MATCH_1}</string>
<key>CFBundleDisplayName</key><string>${CMAKE_MATCH_2}</string>
</dict></plist>
")
  elseif(line MATCHES "^exit ([0-9]+)$")
    set(expected_exit ${CMAKE_MATCH_1})
  elseif(line MATCHES "^stderr (.+)$")
    list(APPEND want_stderr "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^stdout (.+)$")
    list(APPEND want_stdout "${CMAKE_MATCH_1}")
  endif()
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env KELVANE_STAGE=${STAGE}
          ${PREFS} --root ${ROOT} --device ${device} --script ${SCRIPT}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(problems "")
if(NOT status STREQUAL expected_exit)
  string(APPEND problems "exit status ${status}, expected ${expected_exit}\n")
endif()
foreach(text ${want_stderr})
  string(FIND "${err}" "${text}" at)
  if(at EQUAL -1)
    string(APPEND problems "standard error lacks: ${text}\n")
  endif()
endforeach()
foreach(text ${want_stdout})
  string(FIND "${out}" "${text}" at)
  if(at EQUAL -1)
    string(APPEND problems "standard output lacks: ${text}\n")
  endif()
endforeach()
if(problems)
  message(FATAL_ERROR "${problems}--- stdout ---\n${out}--- stderr ---\n${err}")
endif()
file(REMOVE_RECURSE ${ROOT})
