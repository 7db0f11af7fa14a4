# setupsync-inspect carries the board model and none of the tests' fault
# plans. Run with -DNM= -DTOOL= (the linked tool) -DPLANS= (the FaultPlans
# archive, which shows the symbols looked for are there to be found).
function(symbols FILE OUT)
  execute_process(COMMAND ${NM} -C ${FILE} OUTPUT_VARIABLE TEXT RESULT_VARIABLE STATUS)
  if(NOT STATUS EQUAL 0)
    message(FATAL_ERROR "${NM} ${FILE} failed: ${STATUS}")
  endif()
  set(${OUT} "${TEXT}" PARENT_SCOPE)
endfunction()

symbols(${PLANS} PLAN_SYMBOLS)
if(NOT PLAN_SYMBOLS MATCHES "sim::FaultPlan::")
  message(FATAL_ERROR "${PLANS} shows no sim::FaultPlan symbol: the check would find nothing anywhere")
endif()

symbols(${TOOL} TOOL_SYMBOLS)
if(NOT TOOL_SYMBOLS MATCHES "sim::Platform::")
  message(FATAL_ERROR "${TOOL} shows no sim::Platform symbol: stripped, or not the tool")
endif()
string(REGEX MATCHALL "[^\n]*FaultPlan[^\n]*" FOUND "${TOOL_SYMBOLS}")
if(FOUND)
  list(JOIN FOUND "\n" FOUND)
  message(FATAL_ERROR "${TOOL} links the tests' fault plans:\n${FOUND}")
endif()
message(STATUS "${TOOL}: the board model, no fault plan")
