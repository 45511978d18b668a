// One 12-field record (integers, short strings, a 64-bit value, a 200-byte binary)
// built, packed and read back: through the packed-message C functions, through
// KCMessage/KCIMessage, and through msgpack-c as the outside reference.
#include <benchmark/benchmark.h>
#include <msgpack.h>
#include <string.h>

#include "common2/src/base/KCIMessage.h"
#include "common2/src/base/KCMessage.h"
#include "common2/src/base/cmn_pool.h"
#include "common2/src/base/msg.h"

namespace {

// The benchmarks below all encode this one set of values, so their times compare the encoding and
// not the data. The -1 among the integers is there for sign handling, and the stamp does not fit
// in 32 bits.
struct Record {
  int32_t ints[6] = {1001, 7, -1, 65536, 3, 200};
  const char* texts[4] = {"agent-1001", "queue.sales", "sip:1001@example.com", "ready"};
  int64_t stamp = 1718000000123ll;
  unsigned char blob[200];
  Record() {
    // The cast keeps the low eight bits: index 37 gives 259, stored as 3, and the last byte, index
    // 199, gives 1393, stored as 113.
    for (int i = 0; i < 200; ++i) blob[i] = static_cast<unsigned char>(i * 7);
  }
};

const Record kRecord;

// Field ids: integers 1-6, texts 7-10, the 64-bit value 11, the binary 12.
void BM_msg_functions(benchmark::State& state) {
  cmn_pools_enable(int(state.range(0)));
  unsigned char wire[1024];
  for (auto _ : state) {
    msg_t* m = msg_new(42);
    for (int i = 0; i < 6; ++i) msg_add_int(m, 1 + i, kRecord.ints[i]);
    for (int i = 0; i < 4; ++i) msg_add_string(m, 7 + i, kRecord.texts[i]);
    // The 64-bit value goes in as two halves, low word first: 1718000000123 is 400 * 2^32 +
    // 13081723, so the call gets 13081723 and then 400.
    msg_add_long(m, 11, int32_t(kRecord.stamp), int32_t(kRecord.stamp >> 32));
    msg_add_binary(m, 12, kRecord.blob, sizeof kRecord.blob);
    const int n = pack_message(m, wire, sizeof wire);
    // The built message is released before reading starts; the reader below works from the packed
    // bytes in wire alone.
    msg_free(m);

    msg_t* r = msg_unpack0(wire, n);
    int64_t sum = 0;
    for (int i = 0; i < 6; ++i) sum += msg_get_int(r, 1 + i);
    for (int i = 0; i < 4; ++i) sum += msg_get_string(r, 7 + i)[0];
    sum += msg_get_long(r, 11);
    int len = 0;
    sum += msg_get_binary(r, 12, &len)[len - 1];
    msg_free(r);
    benchmark::DoNotOptimize(sum);
  }
  // Pooling is switched off again so that the setting does not carry over into benchmarks run
  // later in the process.
  cmn_pools_enable(0);
}
BENCHMARK(BM_msg_functions)->Arg(0)->Arg(1)->ArgName("pooled");

void BM_message_classes(benchmark::State& state) {
  unsigned char memory[1024];
  for (auto _ : state) {
    KCMessage m(42, memory, sizeof memory);
    for (int i = 0; i < 6; ++i) m.add_int(1 + i, kRecord.ints[i]);
    for (int i = 0; i < 4; ++i) m.add_string(7 + i, kRecord.texts[i]);
    m.add_long(11, kRecord.stamp);
    m.add_binary(12, kRecord.blob, sizeof kRecord.blob);

    // The reader is laid straight over the writer's buffer, with no separate packing step between
    // them.
    KCIMessage r(m.buffer(), int(m.used()));
    int64_t sum = 0;
    for (int i = 0; i < 6; ++i) {
      int32_t v = 0;
      r.get_int(1 + i, &v);
      sum += v;
    }
    char text[64];
    for (int i = 0; i < 4; ++i) sum += r.get_string(7 + i, text, sizeof text) + text[0];
    int64_t stamp = 0;
    r.get_long(11, &stamp);
    sum += stamp;
    const unsigned char* data = nullptr;
    const int len = r.get_binary(12, &data);
    sum += data[len - 1];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_message_classes);

void BM_msgpack(benchmark::State& state) {
  msgpack_sbuffer sbuf;
  msgpack_sbuffer_init(&sbuf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sbuf, msgpack_sbuffer_write);
  for (auto _ : state) {
    // Clearing resets the length but keeps the allocation, so later iterations do not pay for
    // growing the buffer again.
    msgpack_sbuffer_clear(&sbuf);
    msgpack_pack_array(&pk, 2);
    msgpack_pack_int32(&pk, 42);
    // The map header promises 12 key-value pairs, which the code below must supply exactly: 6
    // integers, 4 texts, the stamp and the binary. Adding a field means raising this number too.
    msgpack_pack_map(&pk, 12);
    for (int i = 0; i < 6; ++i) {
      msgpack_pack_int32(&pk, 1 + i);
      msgpack_pack_int32(&pk, kRecord.ints[i]);
    }
    for (int i = 0; i < 4; ++i) {
      const size_t n = strlen(kRecord.texts[i]);
      msgpack_pack_int32(&pk, 7 + i);
      msgpack_pack_str(&pk, n);
      msgpack_pack_str_body(&pk, kRecord.texts[i], n);
    }
    msgpack_pack_int32(&pk, 11);
    msgpack_pack_int64(&pk, kRecord.stamp);
    msgpack_pack_int32(&pk, 12);
    msgpack_pack_bin(&pk, sizeof kRecord.blob);
    msgpack_pack_bin_body(&pk, kRecord.blob, sizeof kRecord.blob);

    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    size_t off = 0;
    int64_t sum = 0;
    if (msgpack_unpack_next(&result, sbuf.data, sbuf.size, &off) == MSGPACK_UNPACK_SUCCESS) {
      // Element 0 is the 42 and element 1 the map. The loop walks the values in packed order
      // without looking at the keys, whereas the other two benchmarks ask for each field by its
      // id.
      const msgpack_object_map& map = result.data.via.array.ptr[1].via.map;
      for (uint32_t i = 0; i < map.size; ++i) {
        const msgpack_object& v = map.ptr[i].val;
        switch (v.type) {
          // Non-negative numbers decode as this type even when packed as signed; only the -1 takes
          // the next case.
          case MSGPACK_OBJECT_POSITIVE_INTEGER: sum += int64_t(v.via.u64); break;
          case MSGPACK_OBJECT_NEGATIVE_INTEGER: sum += v.via.i64; break;
          case MSGPACK_OBJECT_STR: sum += v.via.str.size + v.via.str.ptr[0]; break;
          case MSGPACK_OBJECT_BIN: sum += v.via.bin.ptr[v.via.bin.size - 1]; break;
          default: break;
        }
      }
    }
    // The zone that holds the decoded map is freed here, so values must be read before this point.
    msgpack_unpacked_destroy(&result);
    benchmark::DoNotOptimize(sum);
  }
  msgpack_sbuffer_destroy(&sbuf);
}
BENCHMARK(BM_msgpack);

}  // namespace
