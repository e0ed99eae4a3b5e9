# UTF-8 decoding and encoding for texts that come from outside.
tavrinel_library(utf8
  SOURCES src/utf8_text.cpp)
