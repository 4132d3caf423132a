# Fixtures of the language-model tests, made at build time (never committed):
# - stub engine folders (llm-stubs/<variant>/) with stand-ins for libggml, libggml-base, libllama;
# - the real engine folder and its pack, copied from the deps prefix (llm-engine/, test-models/);
# - scripted llama models written by tests/tools/gen_llama_model.py (test-models/llm/).
set(MM_LLM_STUBS ${CMAKE_BINARY_DIR}/llm-stubs)
set(stub_dir ${CMAKE_CURRENT_SOURCE_DIR}/llm_engine/stubs)
set(stub_targets)
foreach(variant big noseqrm)
  foreach(lib ggml ggml-base llama)
    set(t mm_stub_${variant}_${lib})
    if(lib STREQUAL "llama")
      add_library(${t} SHARED ${stub_dir}/stub_llama.c)
      if(variant STREQUAL "noseqrm")
        target_compile_definitions(${t} PRIVATE STUB_NO_SEQ_RM)
      endif()
    else()
      add_library(${t} SHARED ${stub_dir}/stub_ggml.c)
      target_compile_definitions(${t} PRIVATE STUB_NAME="${lib}")
      if(lib STREQUAL "ggml-base")
        target_compile_definitions(${t} PRIVATE STUB_BASE)
      endif()
    endif()
    # No SONAME: a stub left loaded must never stand in for a real library's dependency.
    set_target_properties(${t} PROPERTIES OUTPUT_NAME ${lib} PREFIX lib NO_SONAME ON
                          LIBRARY_OUTPUT_DIRECTORY ${MM_LLM_STUBS}/${variant})
    list(APPEND stub_targets ${t})
  endforeach()
endforeach()

set(MM_LLAMA_PREFIX ${MURMURLINE_DEPS_PREFIX}/llama)
set(MM_LLM_PACK llama-v0.9.0-bin-linux-x64.zip)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/llm-engine/libllama.so ${CMAKE_BINARY_DIR}/test-models/${MM_LLM_PACK}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${MM_LLAMA_PREFIX}/engine ${CMAKE_BINARY_DIR}/llm-engine
  COMMAND ${CMAKE_COMMAND} -E copy ${MM_LLAMA_PREFIX}/${MM_LLM_PACK}
          ${CMAKE_BINARY_DIR}/test-models/${MM_LLM_PACK}
  DEPENDS ${MM_LLAMA_PREFIX}/.done-3.22.3
  COMMENT "Copying the llama.cpp engine folder and pack")

set(gen ${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_llama_model.py)
set(llm_models ${CMAKE_BINARY_DIR}/test-models/llm)
# name, then the generator's options ("\\n" reaches it as backslash-n: a line feed)
set(model_specs
  "translate|--answer=---\\n|--answer=Hallo|--answer= Welt|--words"
  "assistant|--answer=- The|--answer= point|--answer=.|--words"
  "cycle|--answer=Q1|--answer=Q2|--cycle|--words"
  "split|--answer=ok|--answer=<0xC3>|--answer=<0xA9>"
  "badbyte|--answer=<0xFF>|--answer=ok"
  "long|--answer=ok|--long-piece=300"
  "memory|--answer=plain|--marker=<0x7E>|--marked-answer=marked"
  "silent")
set(model_files)
foreach(spec ${model_specs})
  string(REPLACE "|" ";" parts "${spec}")
  list(POP_FRONT parts name)
  add_custom_command(
    OUTPUT ${llm_models}/${name}.gguf
    COMMAND ${CMAKE_COMMAND} -E make_directory ${llm_models}
    COMMAND /usr/bin/python3 ${gen} --gguf-py ${MM_LLAMA_PREFIX}/gguf-py ${llm_models}/${name}.gguf
            ${parts}
    DEPENDS ${gen}
    COMMENT "Generating the scripted llama model ${name}"
    VERBATIM)
  list(APPEND model_files ${llm_models}/${name}.gguf)
endforeach()
add_custom_target(mm_llm_fixtures ALL DEPENDS ${model_files} ${CMAKE_BINARY_DIR}/llm-engine/libllama.so
                  ${stub_targets})
foreach(exe llm_engine_tests app_core_tests)
  if(TARGET ${exe})
    add_dependencies(${exe} mm_llm_fixtures)
  endif()
endforeach()
# The export check looks at both programs.
if(TARGET app_core_tests)
  add_dependencies(app_core_tests murmurline murmurline-headless)
endif()
