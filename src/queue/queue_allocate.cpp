#include "message_queue.h"

#include <cstdlib>

unsigned char* QueueAllocate(int length)
{
    return static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(length)));
}
