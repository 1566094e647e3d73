// Little-endian integer encoding of the store's files.
#ifndef VANTREL_ENGINE_CODING_H_
#define VANTREL_ENGINE_CODING_H_

#include <cstdint>
#include <cstring>

namespace vantrel::engine {

// The store format is little-endian and so is every machine the engine runs on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

inline void put_le16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void put_le32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put_le64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint16_t get_le16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t get_le32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t get_le64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_CODING_H_
