#include "ring_sink.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace {

// The caller fills buffers[fill]; buffers[oldest] and the in_flight - 1
// after it wait for the thread or are being written.
struct Ring {
    pthread_t thread{};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    TextSink inner{};
    char* buffers[RING_BUFFERS] = {};
    std::size_t sizes[RING_BUFFERS] = {};
    int fill = 0;
    int oldest = 0;
    int in_flight = 0;
    bool stop = false;
    bool failed = false;
};

void* ring_main(void* argument) {
    Ring& ring = *static_cast<Ring*>(argument);
    pthread_mutex_lock(&ring.lock);
    for (;;) {
        while (ring.in_flight == 0 && !ring.stop) pthread_cond_wait(&ring.changed, &ring.lock);
        if (ring.in_flight == 0) break;
        // Every waiting buffer goes out in one call: fewer, larger writes.
        int count = ring.in_flight;
        TextPart parts[RING_BUFFERS];
        for (int i = 0; i < count; ++i) {
            int slot = (ring.oldest + i) % RING_BUFFERS;
            parts[i].data = ring.buffers[slot];
            parts[i].size = ring.sizes[slot];
        }
        bool skip = ring.failed;  // after a failure nothing more reaches the sink
        pthread_mutex_unlock(&ring.lock);
        int result = skip ? 0 : text_sink_write_all(ring.inner, parts, count);
        pthread_mutex_lock(&ring.lock);
        if (result != 0) ring.failed = true;
        ring.oldest = (ring.oldest + count) % RING_BUFFERS;
        ring.in_flight -= count;
        pthread_cond_broadcast(&ring.changed);
    }
    pthread_mutex_unlock(&ring.lock);
    return nullptr;
}

// Waits until every handed-over buffer is written; false when a write failed.
bool drain(Ring& ring) {
    pthread_mutex_lock(&ring.lock);
    while (ring.in_flight > 0) pthread_cond_wait(&ring.changed, &ring.lock);
    bool ok = !ring.failed;
    pthread_mutex_unlock(&ring.lock);
    return ok;
}

char* ring_hand_over(void* context, char* buffer, std::size_t size) {
    Ring& ring = *static_cast<Ring*>(context);
    pthread_mutex_lock(&ring.lock);
    // Waits only while every other buffer is busy.
    while (ring.in_flight == RING_BUFFERS - 1) pthread_cond_wait(&ring.changed, &ring.lock);
    char* next = nullptr;
    if (!ring.failed && buffer == ring.buffers[ring.fill]) {
        ring.sizes[ring.fill] = size;
        ring.in_flight += 1;
        ring.fill = (ring.fill + 1) % RING_BUFFERS;
        next = ring.buffers[ring.fill];
        pthread_cond_broadcast(&ring.changed);
    }
    pthread_mutex_unlock(&ring.lock);
    return next;
}

// Synchronous writes through the stage keep their place after the buffers.
std::int64_t ring_write(void* context, const TextPart* parts, int count) {
    Ring& ring = *static_cast<Ring*>(context);
    if (!drain(ring)) return -1;
    return ring.inner.write(ring.inner.context, parts, count);
}

int ring_seek(void* context, std::int64_t position) {
    Ring& ring = *static_cast<Ring*>(context);
    if (!drain(ring) || ring.inner.seek == nullptr) return -1;
    return ring.inner.seek(ring.inner.context, position);
}

int ring_reserve(void* context, std::int64_t from, std::int64_t length) {
    Ring& ring = *static_cast<Ring*>(context);
    if (ring.inner.reserve == nullptr) return -1;
    return ring.inner.reserve(ring.inner.context, from, length);
}

void free_buffers(Ring& ring) {
    for (char* buffer : ring.buffers) std::free(buffer);
}

// Stops the thread after its last buffer, closes the inner sink and releases
// the stage; non-zero when a write or the inner close failed.
int ring_close(void* context) {
    Ring* ring = static_cast<Ring*>(context);
    bool ok = drain(*ring);
    pthread_mutex_lock(&ring->lock);
    ring->stop = true;
    pthread_cond_broadcast(&ring->changed);
    pthread_mutex_unlock(&ring->lock);
    pthread_join(ring->thread, nullptr);
    if (ring->inner.close != nullptr && ring->inner.close(ring->inner.context) != 0) ok = false;
    free_buffers(*ring);
    delete ring;
    return ok ? 0 : -1;
}

#ifdef __linux__
// The processors the caller may use, and how many.
int allowed_processors(cpu_set_t* allowed) {
    CPU_ZERO(allowed);
    if (pthread_getaffinity_np(pthread_self(), sizeof *allowed, allowed) != 0) return 1;
    return CPU_COUNT(allowed);
}
#endif

}  // namespace

bool ring_sink_worthwhile(std::int64_t size) {
    if (size < 4 * static_cast<std::int64_t>(TEXT_BUFFER_SIZE)) return false;
#ifdef __linux__
    cpu_set_t allowed;
    return allowed_processors(&allowed) >= 2;
#else
    return sysconf(_SC_NPROCESSORS_ONLN) >= 2;
#endif
}

bool ring_sink_start(const TextSink& inner, char* first, TextSink* ring_sink) {
    Ring* ring = new (std::nothrow) Ring;
    if (ring == nullptr) return false;
    ring->inner = inner;
    for (int i = 1; i < RING_BUFFERS; ++i) {
        ring->buffers[i] = static_cast<char*>(std::malloc(TEXT_BUFFER_SIZE));
        if (ring->buffers[i] == nullptr) {
            free_buffers(*ring);
            delete ring;
            return false;
        }
    }
    pthread_attr_t attributes;
    bool have_attributes = pthread_attr_init(&attributes) == 0;
#ifdef __linux__
    // Left alone, the scheduler often wakes the writer onto the caller's
    // processor (a producer waking its consumer), where the two take turns
    // and a conversion takes twice as long. The writer keeps off it.
    cpu_set_t writer_processors;
    int current = sched_getcpu();
    if (have_attributes && allowed_processors(&writer_processors) >= 2 && current >= 0 &&
        CPU_ISSET(current, &writer_processors)) {
        CPU_CLR(current, &writer_processors);
        (void)pthread_attr_setaffinity_np(&attributes, sizeof writer_processors,
                                          &writer_processors);
    }
#endif
    // The thread inherits a mask that blocks every signal: the program's
    // handlers run on its own threads.
    sigset_t all;
    sigset_t caller_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
    int created =
        pthread_create(&ring->thread, have_attributes ? &attributes : nullptr, ring_main, ring);
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    if (have_attributes) pthread_attr_destroy(&attributes);
    if (created != 0) {
        free_buffers(*ring);
        delete ring;
        return false;
    }
#ifdef __linux__
    (void)pthread_setname_np(ring->thread, RING_THREAD_NAME);  // for ps, top and gdb
#endif
    ring->buffers[0] = first;
    TextSink sink;
    sink.context = ring;
    sink.write = ring_write;
    sink.seek = ring_seek;
    sink.close = ring_close;
    sink.reserve = ring_reserve;
    sink.hand_over = ring_hand_over;
    *ring_sink = sink;
    return true;
}
