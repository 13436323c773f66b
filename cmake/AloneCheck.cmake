# Every batched source compiled on its own (`make check-alone`, part of `make test`).
#
# In a unity build (cmake/Unity.cmake) a file compiles behind the files before it in its batch, so
# it may compile only because one of them includes a header or declares `using x::y;` that it
# needs itself; it then breaks the file-by-file build (FOLIOSCAN_UNITY off). The first file of a
# batch, and a file kept out of the batches, already compile with nothing before them. Every other
# one is checked here, on its own, with its batch's own compile command from compile_commands.json
# (the flags of its target), syntax only (-fsyntax-only: parsed and its templates instantiated, no
# code generated).
#
# The check parses with clang++, in two thirds of g++'s time on these sources (on 2 quiet cores:
# 300 s against 450 s; the whole normal build took 510 s there, in batches of 8); a file that clang++ rejects is
# compiled once more with the batch's own compiler (g++), and only g++'s verdict counts, so a
# clang++-only complaint fails nothing. CHECK_CXX=<compiler> picks another checking compiler
# (an empty CHECK_CXX checks with g++ alone); without clang++ the batch's compiler is used.
# Not seen: a file that clang++ accepts alone but g++ would not, and code that only the
# sanitizer builds compile (#if on __SANITIZE_ADDRESS__ or FOLIOSCAN_SANITIZE_BUILD).
#
#   cmake -DBUILD_DIR=build [-DCHECK_CXX=clang++] -P cmake/AloneCheck.cmake
#
# writes BUILD_DIR/alone-check/Makefile, one rule per checked file (target/path/of/file.cpp);
# `make -k -j N -f BUILD_DIR/alone-check/Makefile` runs them. A file that fails is named, with the
# batch-mates before it and g++'s messages, and listed in BUILD_DIR/alone-check/failed.

cmake_minimum_required(VERSION 3.25)
if(NOT BUILD_DIR)
  message(FATAL_ERROR "usage: cmake -DBUILD_DIR=<build folder> -P cmake/AloneCheck.cmake")
endif()
get_filename_component(BUILD_DIR "${BUILD_DIR}" ABSOLUTE)
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(out_dir "${BUILD_DIR}/alone-check")
if(NOT EXISTS "${BUILD_DIR}/compile_commands.json")
  message(FATAL_ERROR "check-alone: ${BUILD_DIR}/compile_commands.json is missing: configure first")
endif()
if(NOT DEFINED CHECK_CXX)
  find_program(CHECK_CXX clang++)
endif()
file(REMOVE_RECURSE "${out_dir}")
file(MAKE_DIRECTORY "${out_dir}/logs")

file(READ "${BUILD_DIR}/compile_commands.json" json)
string(JSON entries LENGTH "${json}")
set(rules "")
set(names "")
set(seen "")
set(checked 0)
set(batches 0)
math(EXPR last "${entries} - 1")
foreach(i RANGE ${last})
  string(JSON unity GET "${json}" ${i} file)
  if(NOT unity MATCHES "/CMakeFiles/([^/]+)\\.dir/Unity/unity_[^/]+$")
    continue()
  endif()
  set(target "${CMAKE_MATCH_1}")
  file(STRINGS "${unity}" includes REGEX "^#include \"")
  list(TRANSFORM includes REPLACE "^#include \"(.*)\"$" "\\1")
  list(LENGTH includes count)
  math(EXPR batches "${batches} + 1")
  if(count LESS 2)
    continue()
  endif()

  # The batch's command without its object file, its dependency file and its source; its compiler
  # (the first word) apart.
  string(JSON dir GET "${json}" ${i} directory)
  string(JSON command GET "${json}" ${i} command)
  string(FIND "${command}" " -c ${unity}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "check-alone: no \"-c ${unity}\" in its compile command: ${command}")
  endif()
  string(REPLACE " -c ${unity}" "" command "${command}")
  string(REGEX REPLACE " -o [^ ]+" "" command "${command}")
  string(REGEX REPLACE " -M[TFQ] [^ ]+" "" command "${command}")
  string(REGEX REPLACE " -MM?D( |$)" "\\1" command "${command}")
  string(REPLACE "$" "$$" command "${command}")
  string(FIND "${command}" " " space)
  string(SUBSTRING "${command}" 0 ${space} compiler)
  math(EXPR space "${space} + 1")
  string(SUBSTRING "${command}" ${space} -1 flags)

  set(before "")
  foreach(file IN LISTS includes)
    file(RELATIVE_PATH rel "${source_dir}" "${file}")
    # A file that several targets compile with the same flags (the fuzz replay programs' main) is
    # checked once.
    string(MD5 key "${dir} ${command} ${file}")
    if(before AND NOT key IN_LIST seen)
      list(APPEND seen ${key})
      set(name "${target}/${rel}")
      string(MAKE_C_IDENTIFIER "${name}" log)
      set(log "${out_dir}/logs/${log}.txt")
      list(JOIN before ", " mates)
      set(real "${compiler} ${flags} -fsyntax-only ${file} >${log} 2>&1")
      if(CHECK_CXX)
        string(CONCAT real "${CHECK_CXX} ${flags} -Wno-unknown-warning-option -fsyntax-only "
                           "${file} >/dev/null 2>&1 || ${real}")
      endif()
      string(APPEND rules "${name}:\n"
        "\t@cd ${dir} && { ${real} || { "
        "echo 'check-alone: ${rel} (in ${target}) does not compile on its own. In its batch it "
        "follows ${mates}, which bring in what it misses: add the #include or using-declaration it "
        "needs to the file itself. The file alone:'; cat ${log}; echo '  ${rel} (${target})' "
        ">>${out_dir}/failed; exit 1; }; }\n")
      list(APPEND names "${name}")
      math(EXPR checked "${checked} + 1")
    endif()
    list(APPEND before "${rel}")
  endforeach()
endforeach()

list(JOIN names " " all)
file(WRITE "${out_dir}/Makefile"
  "# Written by cmake/AloneCheck.cmake from ${BUILD_DIR}/compile_commands.json.\n"
  ".PHONY: all ${all}\nall: ${all}\n${rules}")
# A tree built in batches whose commands name no batch file (the batch files moved, say) would
# otherwise pass unchecked.
file(STRINGS "${BUILD_DIR}/CMakeCache.txt" unity_setting REGEX "^FOLIOSCAN_UNITY:[A-Z]+=")
string(REGEX REPLACE "^[^=]*=" "" unity_setting "${unity_setting}")
if(batches EQUAL 0 AND unity_setting)
  message(FATAL_ERROR "check-alone: ${BUILD_DIR} is built in batches (FOLIOSCAN_UNITY "
                      "${unity_setting}) but no command of compile_commands.json compiles a batch "
                      "file (CMakeFiles/<target>.dir/Unity/unity_*): nothing would be checked")
elseif(batches EQUAL 0)
  message(STATUS "check-alone: ${BUILD_DIR} has no batches (FOLIOSCAN_UNITY off): "
                 "its build compiles every file on its own")
else()
  message(STATUS "check-alone: ${checked} files that follow others in their batch, "
                 "each on its own (${batches} batches)")
endif()
