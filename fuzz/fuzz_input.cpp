/*
 * Turns a flat string of bytes into the records, answers and actions of a fuzz run, and writes the
 * byte strings that decode to chosen ones. A typical decoder reads a choice byte, compares it with
 * range limits and reads further bytes only where the range needs them; the encoders mostly share
 * those limits and tables. A Reader at its end gives zeros, and zero picks the first range, so an
 * exhausted input still decodes, to a present record or QORA_OK for example. The only state is the
 * Reader's position or the Writer's bytes, so pieces must be decoded in the order they were
 * written. SplitSession and JoinSession keep a session's actions and answers apart as two such
 * streams.
 */
#include "fuzz_input.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "qora/contract.h"
#include "qora_vocabulary.h"

namespace korfuzz {
namespace {

// The first byte in [from, to) that leaves `index` modulo `count`: a choice
// among `count` listed values by the byte's residue.
uint8_t ByteFor(unsigned from, unsigned to, size_t index, size_t count) {
  // Steps from the range's start to the first byte with the right residue. For 11 record types
  // from 160, index 0: 160 % 11 is 6, (0 + 11 - 6) % 11 is 5, and 165 % 11 is 0. Adding `count`
  // before subtracting keeps the unsigned difference from wrapping.
  const unsigned byte = from + unsigned((index + count - from % count) % count);
  // A miss from IndexOf arrives as index == count, so an unlisted value stops the generator
  // instead of turning into another one. The second test catches a range too short to reach the
  // index.
  if (index >= count || byte >= to) std::abort();  // a seed asks for what the range cannot say
  return uint8_t(byte);
}

// Returns N when the value is missing; callers test for that or leave it to ByteFor to abort.
template <typename T, size_t N>
size_t IndexOf(const T (&values)[N], const T& value) {
  return size_t(std::find(std::begin(values), std::end(values), value) - std::begin(values));
}

// Picked by residue modulo the table's size, so adding, removing or moving an entry changes what
// existing input bytes mean.
constexpr uint32_t kRecordTypes[] = {QORA_DATA_UINT8,  QORA_DATA_UINT16, QORA_DATA_UINT32,
                                     QORA_DATA_UINT64, QORA_DATA_GUID,   QORA_DATA_BINARY,
                                     QORA_DATA_STRING, QORA_DATA_INT32,  QORA_DATA_HANDLE,
                                     QORA_DATA_VOID,   QORA_DATA_STRUCTURE};

// QORA_OK has a range of its own in DecodeStatus and is not listed here.
constexpr int32_t kStatuses[] = {
    QORA_E_NEED_LARGER_BUFFER,     QORA_E_NOT_SUPPORTED,      QORA_E_UNSPECIFIED,
    QORA_E_NOT_IMPLEMENTED,        QORA_E_NOT_INITIALIZED,    QORA_E_INVALID_REQUEST_TYPE,
    QORA_E_REQ_SIZE_TYPE_MISTMATCH, QORA_E_PARAMETER_IS_NULL, QORA_E_IFACE_DISABLED,
    QORA_E_INVALID_PARTICIPANT_ID, QORA_I_AGAIN,              QORA_E_NO_MEMORY,
    QORA_E_CALLBACK_IS_NULL,       -1,
};

// There are 24 words and their range starts at 120, a multiple of 24, so word i has the byte 120 +
// i: "KORAX", at index 5, is 125.
constexpr std::string_view kListWords[] = {
    "QORA_DOMAIN_TYPE_",        "qora_domain_type_",        "QORA DOMAIN TYPE ",
    "QORA_DOMAIN_TYPE_KORAX",   "QORA_DOMAIN_TYPE_DGFXMCP", "KORAX",
    "korax",                    "DGFXMCP",                  "dgfxmcp",
    "KORA",                     "KORAXX",                   " KORAX",
    "DGFX MCP",                 "AHCI",                     "ZDGFXCORE",
    "ZDGFX2",                   "ALL",                      "INVALID",
    "M2CNV",                    "MANAGER",                  "WWANRFIM",
    "Qora_Domain_Type_Korax",   "QORA_DOMAIN_TYPE",         "_",
};

constexpr uint8_t kShapeAbsent = 0xFF;
constexpr uint8_t kShapeNullBuffer = 0xFE;
constexpr unsigned kSmallLengths = 24;  // lengths a byte gives by its residue

// Ranges of the bytes that pick a choice, each from its start to the next.
constexpr unsigned kTypeListed = 160, kTypeSmall = 200, kTypeRaw = 240;
// Bytes below the first limit take the default: lengths 0 to 149 mean the typical length, 150 to
// 239 a small one, 240 and up a raw one. A range read by residue needs at least as many bytes as
// it has choices, or ByteFor aborts on those it cannot reach.
constexpr unsigned kLengthSmall = 150, kLengthRaw = 240;
constexpr unsigned kDataSmall = 180, kDataRaw = 220;
constexpr unsigned kStatusListed = 144, kStatusRaw = 240;
constexpr unsigned kCallBackFrom = 248;
constexpr unsigned kListSeparator = 96, kListWord = 120, kListEnd = 248;
constexpr unsigned kListOneMore = 160, kListBuffer = 200, kListRaw = 230;
constexpr unsigned kTypeMcp = 192, kTypeAny = 224;
constexpr unsigned kReportedRaw = 200;
constexpr unsigned kOtherKorax = 160, kMcp = 200, kParticipantRaw = 230;
constexpr unsigned kCodeOther = 200, kCodeRaw = 230;
constexpr unsigned kEventPower = 80, kEventUnregister = 150, kEventSmall = 220, kEventRaw = 240;
constexpr unsigned kEventValueKept = 200;
constexpr unsigned kLevelRaw = 224;
constexpr unsigned kOverrideFrom = 240;
constexpr unsigned kServicesChosen = 192;
// The masks share no bit, so one byte carries all three choices. A mask counts only with all its
// bits set, which makes a null slot one byte in eight and a null record one in sixteen.
constexpr uint8_t kNegotiateFlag = 0x01, kNullSlotFlags = 0x0E, kNullRecordFlags = 0xF0;
constexpr unsigned kInterfaceTypeRaw = 224, kRecordSizeNear = 160, kRecordSizeRaw = 224;
constexpr unsigned kListStatusNeedsMore = 160, kListStatusFails = 224, kListLengthOneMore = 128,
                   kListLengthBuffer = 176, kListLengthGiven = 208;

}  // namespace

// --- Reader and Writer ----------------------------------------------------------

uint8_t Reader::Byte() { return empty() ? 0 : data_[position_++]; }

uint16_t Reader::U16() { return uint16_t(Byte() | Byte() << 8); }

uint32_t Reader::U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }

uint64_t Reader::U64() { return uint64_t(U32()) | uint64_t(U32()) << 32; }

void Reader::Fill(uint8_t* out, size_t count) {
  const size_t taken = std::min(count, remaining());
  // memcpy may not be given a null pointer even for zero bytes, and an empty input may have one.
  if (taken != 0) std::memcpy(out, data_ + position_, taken);
  position_ += taken;
  if (count > taken) std::memset(out + taken, 0, count - taken);
}

// Returning the Writer lets calls chain, and a chain appends from left to right; the wider writers
// rely on this to put the low half first.
Writer& Writer::Byte(uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

Writer& Writer::U16(uint16_t value) { return Byte(uint8_t(value)).Byte(uint8_t(value >> 8)); }

Writer& Writer::U32(uint32_t value) { return U16(uint16_t(value)).U16(uint16_t(value >> 16)); }

Writer& Writer::U64(uint64_t value) { return U32(uint32_t(value)).U32(uint32_t(value >> 32)); }

// The bytes must not be this Writer's own, as a vector cannot insert a range of itself.
Writer& Writer::Bytes(const std::vector<uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

Writer& Writer::Padded(std::string_view content, size_t count) {
  for (size_t i = 0; i < count; ++i) Byte(i < content.size() ? uint8_t(content[i]) : 0);
  return *this;
}

// --- Host records -----------------------------------------------------------

RecordHeader DecodeRecordHeader(Reader& in, uint32_t typicalType, uint32_t typicalLength) {
  RecordHeader header;
  // The type and both lengths are read whatever the shape, so an absent record uses up header
  // bytes too.
  const uint8_t shape = in.Byte();
  header.present = shape != kShapeAbsent;
  header.nullBuffer = shape == kShapeNullBuffer;

  const uint8_t typeChoice = in.Byte();
  if (typeChoice < kTypeListed) {
    header.type = typicalType;
  } else if (typeChoice < kTypeSmall) {
    header.type = kRecordTypes[typeChoice % std::size(kRecordTypes)];
  } else if (typeChoice < kTypeRaw) {
    // Bytes 200 to 239 give the types 8 to 47, as 200 % 48 is 8 and 239 % 48 is 47.
    header.type = typeChoice % 48u;
  } else {
    header.type = in.U32();
  }

  const uint8_t lengthChoice = in.Byte();
  if (lengthChoice < kLengthSmall) {
    header.bufferLength = typicalLength;
  } else if (lengthChoice < kLengthRaw) {
    header.bufferLength = lengthChoice % kSmallLengths;
  } else {
    header.bufferLength = in.U16() % 1024u;
  }
  const uint8_t dataChoice = in.Byte();
  // Defaults to the length just chosen, not to `typicalLength`, so the two agree unless the input
  // says otherwise. The other branches ignore the buffer and may claim more data than it holds.
  header.dataLength = dataChoice < kDataSmall ? header.bufferLength
                      : dataChoice < kDataRaw ? dataChoice % kSmallLengths
                                              : in.U32();
  return header;
}

void EncodeRecord(Writer& out, const RecordChoice& choice, uint32_t typicalLength,
                  std::string_view content) {
  out.Byte(choice.shape == RecordChoice::Shape::kAbsent       ? kShapeAbsent
           : choice.shape == RecordChoice::Shape::kNullBuffer ? kShapeNullBuffer
                                                              : 0);
  out.Byte(choice.type ? ByteFor(kTypeListed, kTypeSmall, IndexOf(kRecordTypes, *choice.type),
                                 std::size(kRecordTypes))
                       : 0);
  // Length 5 becomes 173: 150 % 24 is 6, (5 + 24 - 6) % 24 is 23, and 173 % 24 is 5 again. A
  // length of 24 or more aborts.
  out.Byte(choice.length ? ByteFor(kLengthSmall, kLengthRaw, *choice.length, kSmallLengths) : 0);
  out.Byte(choice.dataLength ? ByteFor(kDataSmall, kDataRaw, *choice.dataLength, kSmallLengths)
                             : 0);
  // The content has no length of its own, so it must fill exactly the buffer length the header
  // decodes to, or the pieces after it would be read from the wrong place. An absent record gets
  // its content too.
  if (choice.shape != RecordChoice::Shape::kNullBuffer)
    out.Padded(content, choice.length.value_or(typicalLength));
}

// --- Answers of the host ------------------------------------------------------

int32_t DecodeStatus(Reader& in) {
  const uint8_t choice = in.Byte();
  if (choice < kStatusListed) return QORA_OK;
  if (choice < kStatusRaw) return kStatuses[choice % std::size(kStatuses)];
  return int32_t(in.U32());
}

void EncodeStatus(Writer& out, int32_t status) {
  if (status == QORA_OK) {
    out.Byte(0);
  } else if (const size_t index = IndexOf(kStatuses, status); index < std::size(kStatuses)) {
    out.Byte(ByteFor(kStatusListed, kStatusRaw, index, std::size(kStatuses)));
  } else {
    // Any other status takes five bytes: the start of the raw range, then the value itself.
    out.Byte(uint8_t(kStatusRaw)).U32(uint32_t(status));
  }
}

// Only 8 of the 256 bytes say yes, and an exhausted input says no, so the host stops calling back
// once the input has run out.
bool DecodeCallBack(Reader& in) { return in.Byte() >= kCallBackFrom; }

void EncodeCallBack(Writer& out, bool callBack) { out.Byte(callBack ? 0xFF : 0); }

// Each form takes a quarter of the bytes, and they overlap: 0 to 255, 128 to 383, 0 to 8191 and 0
// to 65535.
uint32_t DecodeNeededSize(Reader& in) {
  switch (in.Byte() % 4) {
    case 0:
      return in.Byte();
    case 1:
      return 128u + in.Byte();
    case 2:
      return in.U16() % 8192u;
    default:
      return in.U16();
  }
}

// Uses only the first two forms, split at 128: 127 becomes 0, 127 and 200 becomes 1, 72.
void EncodeNeededSize(Writer& out, uint32_t size) {
  if (size < 128) {
    out.Byte(0).Byte(uint8_t(size));
  } else if (size < 384) {
    out.Byte(1).Byte(uint8_t(size - 128));
  } else {
    std::abort();
  }
}

size_t DecodeListText(Reader& in, uint8_t* out, size_t capacity) {
  size_t written = 0;
  // Without the test for an empty input, the zeros read past the end would fill the buffer. A text
  // that fills the buffer leaves the loop before its end byte is read, and that byte goes to the
  // next decoder.
  while (written < capacity && !in.empty()) {
    const uint8_t choice = in.Byte();
    if (choice < kListSeparator) {
      out[written++] = in.Byte();
    } else if (choice < kListWord) {
      out[written++] = '|';
    } else if (choice < kListEnd) {
      const std::string_view word = kListWords[choice % std::size(kListWords)];
      // A word is cut at the end of the buffer, so a name can arrive incomplete.
      const size_t count = std::min(word.size(), capacity - written);
      std::memcpy(out + written, word.data(), count);
      written += count;
    } else {
      break;
    }
  }
  return written;
}

void EncodeListWord(Writer& out, std::string_view word) {
  out.Byte(ByteFor(kListWord, kListEnd, IndexOf(kListWords, word), std::size(kListWords)));
}

void EncodeListSeparator(Writer& out) { out.Byte(uint8_t(kListSeparator)); }

// The choice byte 0 in front lets any value through, even one that would mean a word or the end as
// a choice.
void EncodeListByte(Writer& out, uint8_t byte) { out.Byte(0).Byte(byte); }

void EncodeListEnd(Writer& out) { out.Byte(uint8_t(kListEnd)); }

// The result is only what the host claims and is not held to `bufferLength`: one more than a full
// buffer already exceeds it.
uint32_t DecodeListDataLength(Reader& in, uint32_t written, uint32_t bufferLength) {
  const uint8_t mode = in.Byte();
  if (mode < kListOneMore) return written;
  if (mode < kListBuffer) return written + 1;
  if (mode < kListRaw) return bufferLength;
  return in.U32();
}

void EncodeListDataLengthAsWritten(Writer& out) { out.Byte(0); }

uint32_t DecodeParticipantType(Reader& in) {
  const uint8_t kind = in.Byte();
  if (kind < kTypeMcp) return uint32_t(QORA_DOMAIN_TYPE_KORAX);
  if (kind < kTypeAny) return uint32_t(QORA_DOMAIN_TYPE_DGFXMCP);
  return in.U32();
}

void EncodeParticipantType(Writer& out, int32_t domainType) {
  if (domainType == QORA_DOMAIN_TYPE_KORAX) {
    out.Byte(0);
  } else if (domainType == QORA_DOMAIN_TYPE_DGFXMCP) {
    out.Byte(uint8_t(kTypeMcp));
  } else {
    out.Byte(uint8_t(kTypeAny)).U32(uint32_t(domainType));
  }
}

uint32_t DecodeReportedLength(Reader& in, uint32_t bufferLength) {
  return in.Byte() < kReportedRaw ? bufferLength : in.U32();
}

void EncodeReportedLengthAsBuffer(Writer& out) { out.Byte(0); }

// --- The session fuzzer's actions ----------------------------------------------

int32_t DecodeStartLevel(Reader& in) { return int32_t(in.Byte() % 6) - 1; }

// Maps -1 to 4 onto the bytes 0 to 5, which the decoder's % 6 leaves alone; level 5 would become 6
// and decode to -1.
void EncodeStartLevel(Writer& out, int32_t level) { out.Byte(uint8_t(level + 1)); }

Action DecodeAction(Reader& in) {
  // Of the 16 residues, 6 get, 4 set, 3 send an event, 2 create and 1 destroys.
  const uint8_t choice = in.Byte() % 16;
  if (choice < 6) return Action::kGet;
  if (choice < 10) return Action::kSet;
  if (choice < 13) return Action::kEvent;
  if (choice < 15) return Action::kCreate;
  return Action::kDestroy;
}

void EncodeAction(Writer& out, Action action) {
  // The first residue of each action in DecodeAction, which has these limits as plain numbers, so
  // the two must change together.
  constexpr uint8_t kFirst[] = {0, 6, 10, 13, 15};  // ORDER Action
  out.Byte(kFirst[size_t(action)]);
}

Action DecodeNestedAction(Reader& in) {
  switch (in.Byte() % 3) {
    case 0:
      return Action::kGet;
    case 1:
      return Action::kSet;
    default:
      return Action::kEvent;
  }
}

void EncodeNestedAction(Writer& out, Action action) {
  // A nested call cannot create or destroy, so those actions have no byte here.
  if (action != Action::kGet && action != Action::kSet && action != Action::kEvent) std::abort();
  out.Byte(action == Action::kGet ? 0 : action == Action::kSet ? 1 : 2);
}

uint64_t DecodeParticipant(Reader& in) {
  const uint8_t choice = in.Byte();
  if (choice < kOtherKorax) return kKoraxParticipant;
  if (choice < kMcp) return kOtherKoraxParticipant;
  if (choice < kParticipantRaw) return kMcpParticipant;
  return in.U64();
}

void EncodeParticipant(Writer& out, uint64_t participantId) {
  if (participantId == kKoraxParticipant) {
    out.Byte(0);
  } else if (participantId == kOtherKoraxParticipant) {
    out.Byte(uint8_t(kOtherKorax));
  } else if (participantId == kMcpParticipant) {
    out.Byte(uint8_t(kMcp));
  } else {
    out.Byte(uint8_t(kParticipantRaw)).U64(participantId);
  }
}

namespace {

// Wraps around the table, so a choice byte can be passed as it is. The table must not be empty, as
// the remainder would divide by zero.
uint32_t CodeAt(bool get, size_t choice) {
  return get ? qora::GetCodes()[choice % qora::GetCodes().size()].value()
             : qora::SetCodes()[choice % qora::SetCodes().size()].value();
}

// The row of `code` in the direction's table, or the table's size.
size_t CodeIndex(bool get, uint32_t code) {
  const size_t count = get ? qora::GetCodes().size() : qora::SetCodes().size();
  for (size_t i = 0; i < count; ++i)
    if (CodeAt(get, i) == code) return i;
  return count;
}

}  // namespace

uint32_t DecodeCode(Reader& in, bool get) {
  const uint8_t choice = in.Byte();
  if (choice < kCodeOther) return CodeAt(get, choice);
  // The byte is not rebased to the start of its range. If the other table had 20 rows, 203 would
  // give row 3, just what ByteFor(200, 230, 3, 20) returns.
  if (choice < kCodeRaw) return CodeAt(!get, choice);
  return in.U32();
}

void EncodeCode(Writer& out, bool get, uint32_t code) {
  const size_t own = CodeIndex(get, code), other = CodeIndex(!get, code);
  const size_t ownCount = get ? qora::GetCodes().size() : qora::SetCodes().size();
  const size_t otherCount = get ? qora::SetCodes().size() : qora::GetCodes().size();
  // A code found in both tables is written as the direction's own; either form decodes to the same
  // code.
  if (own < ownCount) {
    out.Byte(ByteFor(0, kCodeOther, own, ownCount));
  } else if (other < otherCount) {
    // This range has 30 bytes, so the other table's rows are all within reach only while there are
    // at most 30; ByteFor aborts on a row beyond reach.
    out.Byte(ByteFor(kCodeOther, kCodeRaw, other, otherCount));
  } else {
    out.Byte(uint8_t(kCodeRaw)).U32(code);
  }
}

uint32_t DecodeEventType(Reader& in) {
  const uint8_t choice = in.Byte();
  if (choice < kEventPower) return QORA_EVENT_LOG_VERBOSITY_CHANGED;
  if (choice < kEventUnregister) return QORA_EVENT_OS_POWER_SOURCE_CHANGED;
  if (choice < kEventSmall) return QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE;
  // Bytes 220 to 239 give the types 20 to 39.
  if (choice < kEventRaw) return choice % 200u;
  return in.U32();
}

void EncodeEventType(Writer& out, uint32_t eventType) {
  switch (eventType) {
    case QORA_EVENT_LOG_VERBOSITY_CHANGED:
      out.Byte(0);
      break;
    case QORA_EVENT_OS_POWER_SOURCE_CHANGED:
      out.Byte(uint8_t(kEventPower));
      break;
    case QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE:
      out.Byte(uint8_t(kEventUnregister));
      break;
    default:
      out.Byte(uint8_t(kEventRaw)).U32(eventType);
      break;
  }
}

// The event type decides how the byte is read, so both sides must be given the same one: byte 5 is
// 4 for a verbosity change and 2 for other events.
std::optional<int32_t> DecodeEventValue(Reader& in, uint32_t eventType) {
  const uint8_t choice = in.Byte();
  if (choice >= kEventValueKept) return std::nullopt;
  return eventType == QORA_EVENT_LOG_VERBOSITY_CHANGED ? int32_t(choice % 7) - 1
                                                       : int32_t(choice % 3);
}

// Round-trips for -1 to 5 with a verbosity change and for 0 to 2 otherwise. Such a byte is at most
// 6, below the range where the decoder returns nothing.
void EncodeEventValue(Writer& out, uint32_t eventType, int32_t value) {
  out.Byte(eventType == QORA_EVENT_LOG_VERBOSITY_CHANGED ? uint8_t((value + 1) % 7)
                                                         : uint8_t(value % 3));
}

// Reads the flag byte and nothing else, which leaves room for the bytes of a separate
// GetActionInterface call before DecodeCreateRecord reads the trace level and the rest.
CreateChoice DecodeCreateStart(Reader& in) {
  CreateChoice choice;
  const uint8_t flags = in.Byte();
  choice.negotiateFirst = (flags & kNegotiateFlag) != 0;
  choice.nullRecord = (flags & kNullRecordFlags) == kNullRecordFlags;
  choice.nullSlot = (flags & kNullSlotFlags) == kNullSlotFlags;
  return choice;
}

void DecodeCreateRecord(Reader& in, CreateChoice& choice) {
  const uint8_t levelChoice = in.Byte();
  // 224 is 32 times 7, so below it the levels -1 to 5 have equal shares.
  choice.traceLevel = levelChoice < kLevelRaw ? int32_t(levelChoice % 7) - 1 : int32_t(in.U32());
  // Each of the three overrides is a choice byte with its value right behind it when given.
  // EncodeCreate must write them in this order.
  if (in.Byte() >= kOverrideFrom) choice.interfaceType = in.U32();
  if (in.Byte() >= kOverrideFrom) choice.recordSize = in.U16();
  if (in.Byte() >= kOverrideFrom) choice.interfaceVersion = in.U16();
  const uint8_t services = in.Byte();
  // The upper bits only say that a choice was made: 0xC5 gives 5, trace write and register event.
  // 0xC0 gives 0, no service at all, which differs from unset.
  if (services >= kServicesChosen) choice.services = uint8_t(services & 0x0F);
}

void EncodeCreate(Writer& out, const CreateChoice& choice) {
  // The bytes of that extra call belong between the flags and the level, and this function writes
  // both without a gap.
  if (choice.negotiateFirst) std::abort();
  out.Byte(uint8_t((choice.nullRecord ? kNullRecordFlags : 0) | (choice.nullSlot ? kNullSlotFlags : 0)));
  // Holds for levels -1 to 5; the decoder's raw form is not written here.
  out.Byte(uint8_t(choice.traceLevel + 1));
  const auto override = [&out](bool given) { out.Byte(given ? uint8_t(kOverrideFrom) : 0); };
  override(choice.interfaceType.has_value());
  if (choice.interfaceType) out.U32(*choice.interfaceType);
  override(choice.recordSize.has_value());
  if (choice.recordSize) out.U16(*choice.recordSize);
  override(choice.interfaceVersion.has_value());
  if (choice.interfaceVersion) out.U16(*choice.interfaceVersion);
  // The services must fit in four bits, as the decoder masks off the rest.
  out.Byte(choice.services ? uint8_t(kServicesChosen | *choice.services) : 0);
}

NegotiateChoice DecodeNegotiate(Reader& in) {
  NegotiateChoice choice;
  choice.interfaceType = in.Byte() < kInterfaceTypeRaw ? 2 : in.U32();
  const uint8_t size = in.Byte();
  // The middle range covers 200 to 239, on both sides of 222: size byte 182 gives 200 + 182 % 40 =
  // 222 itself.
  choice.recordSize = size < kRecordSizeNear ? uint16_t(222)
                      : size < kRecordSizeRaw ? uint16_t(200 + size % 40)
                                              : in.U16();
  choice.interfaceVersion = in.U16();
  return choice;
}

SessionInput SplitSession(const uint8_t* data, size_t size) {
  size_t actionLength = 0;
  // Held to the bytes that are there, so too large a length gives everything to the actions and
  // leaves the answers empty. For 12 bytes starting with 3, 0, the actions get 3 bytes and the
  // answers 7.
  if (size >= 2) actionLength = std::min<size_t>(size_t(data[0] | data[1] << 8), size - 2);
  const uint8_t* actions = size >= 2 ? data + 2 : data;
  // Both Readers point into `data` without copying it, so it must outlive them. An input shorter
  // than two bytes has no length, and both are empty.
  return {Reader(actions, actionLength),
          Reader(actions + actionLength, size >= 2 ? size - 2 - actionLength : 0)};
}

std::vector<uint8_t> JoinSession(const Writer& actions, const Writer& answers) {
  Writer out;
  // The length has 16 bits, so the actions may take at most 65535 bytes; the answers run to the
  // end and need no length.
  out.U16(uint16_t(actions.bytes().size())).Bytes(actions.bytes()).Bytes(answers.bytes());
  return out.bytes();
}

// --- The list fuzzer's input ----------------------------------------------------

namespace {

int32_t DecodeListStatus(uint8_t choice) {
  if (choice < kListStatusNeedsMore) return QORA_OK;
  if (choice < kListStatusFails) return QORA_E_NEED_LARGER_BUFFER;
  return QORA_E_NOT_SUPPORTED;
}

uint8_t EncodeListStatus(int32_t status) {
  if (status == QORA_OK) return 0;
  if (status == QORA_E_NEED_LARGER_BUFFER) return uint8_t(kListStatusNeedsMore);
  // Only the three statuses DecodeListStatus returns survive a round trip; any other is written as
  // QORA_E_NOT_SUPPORTED.
  return uint8_t(kListStatusFails);
}

}  // namespace

ListAnswer DecodeListAnswer(Reader& in) {
  ListAnswer answer;
  answer.traceLevel = 1 + in.Byte() % 4;
  answer.firstStatus = DecodeListStatus(in.Byte());
  // Read whatever the first status is, so the bytes after it keep their place.
  answer.neededSize = in.U16() % 4096u;
  answer.secondStatus = DecodeListStatus(in.Byte());
  const uint8_t mode = in.Byte();
  answer.length = mode < kListLengthOneMore  ? ListAnswer::Length::kWritten
                  : mode < kListLengthBuffer ? ListAnswer::Length::kOneMore
                  : mode < kListLengthGiven  ? ListAnswer::Length::kBuffer
                                             : ListAnswer::Length::kGiven;
  if (answer.length == ListAnswer::Length::kGiven) answer.reportedLength = in.U32();
  // Makes room for the larger of 128 bytes and the size asked for, because DecodeListText writes
  // straight into the vector's storage; the second resize then cuts the text to what was written.
  answer.text.resize(answer.neededSize > 128 ? answer.neededSize : 128);
  answer.text.resize(DecodeListText(in, answer.text.data(), answer.text.size()));
  return answer;
}

void EncodeListAnswerHead(Writer& out, const ListAnswer& answer) {
  constexpr uint8_t kLengthBytes[] = {0, uint8_t(kListLengthOneMore), uint8_t(kListLengthBuffer),
                                      uint8_t(kListLengthGiven)};  // ORDER ListAnswer::Length
  out.Byte(uint8_t(answer.traceLevel - 1)).Byte(EncodeListStatus(answer.firstStatus));
  // The size must be below 4096 to come back unchanged: 5000 would decode to 904.
  out.U16(uint16_t(answer.neededSize)).Byte(EncodeListStatus(answer.secondStatus));
  out.Byte(kLengthBytes[size_t(answer.length)]);
  if (answer.length == ListAnswer::Length::kGiven) out.U32(answer.reportedLength);
}

}  // namespace korfuzz
