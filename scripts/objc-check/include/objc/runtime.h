// GCC's objc/runtime.h reads object->class_pointer through an `id`, which clang refuses under
// ARC; seen as a plain struct pointer, the header compiles.
#define id struct objc_object*
#include_next <objc/runtime.h>
#undef id
