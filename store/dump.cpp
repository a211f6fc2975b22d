// The dump record format: writer, reader, and safe replacement of files.
#include "store.hpp"
