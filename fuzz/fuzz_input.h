// The fuzz targets' input format, in one place: every piece that a target
// reads from its input (Decode...) sits here beside the writer that the seed
// generator uses to put the same piece into a seed (Encode...). A byte picks
// one of a few choices by the range it falls in; an encoder writes the first
// byte of the range it means (and the bytes that follow, where the choice
// takes them), so that a seed decodes to exactly what it says.
//
// Pure functions over a Reader or a Writer; nothing here is shared between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korfuzz {

// Reads the input front to back; past its end every read yields zeros.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return position_ >= size_; }
  size_t remaining() const { return empty() ? 0 : size_ - position_; }

  uint8_t Byte();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  // Copies up to `count` input bytes into `out` and zero-fills the rest.
  void Fill(uint8_t* out, size_t count);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// Builds an input, little-endian like the Reader.
class Writer {
 public:
  Writer& Byte(uint8_t value);
  Writer& U16(uint16_t value);
  Writer& U32(uint32_t value);
  Writer& U64(uint64_t value);
  Writer& Bytes(const std::vector<uint8_t>& bytes);
  // `count` bytes: those of `content`, cut or zero-filled.
  Writer& Padded(std::string_view content, size_t count);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// --- Host records -----------------------------------------------------------

// The shape of a QoraData record the host makes; its buffer's content (buffer
// length bytes, unless the buffer is null) follows in the input.
struct RecordHeader {
  bool present = true;      // false: the module gets a null record pointer
  bool nullBuffer = false;  // true: the record's buffer pointer is null
  uint32_t type = 0;
  uint32_t bufferLength = 0;
  uint32_t dataLength = 0;
};

// `typicalType` and `typicalLength` are what a well-behaved host passes most
// of the time.
RecordHeader DecodeRecordHeader(Reader& in, uint32_t typicalType, uint32_t typicalLength);

// What a seed asks of a record; unset fields take the typical values (the
// data length: the buffer length). Lengths below 24.
struct RecordChoice {
  enum class Shape : uint8_t { kPresent, kNullBuffer, kAbsent } shape = Shape::kPresent;
  std::optional<uint32_t> type;  // one of the types DecodeRecordHeader lists
  std::optional<uint32_t> length;
  std::optional<uint32_t> dataLength;
};

// The header and the content; `typicalLength` must be the decoder's.
void EncodeRecord(Writer& out, const RecordChoice& choice, uint32_t typicalLength,
                  std::string_view content = {});

// --- Answers of the host ------------------------------------------------------

// A status as a host answers: mostly QORA_OK, often one the module treats
// specially, sometimes any 32-bit value.
int32_t DecodeStatus(Reader& in);
void EncodeStatus(Writer& out, int32_t status);

// Whether the host calls back into the module from inside a service.
bool DecodeCallBack(Reader& in);
void EncodeCallBack(Writer& out, bool callBack);

// The size the host asks for with QORA_E_NEED_LARGER_BUFFER: small, around
// the module's first 128 bytes, or anything up to 64 KiB.
uint32_t DecodeNeededSize(Reader& in);
void EncodeNeededSize(Writer& out, uint32_t size);  // below 384

// Text for the auto-enumeration list: raw bytes mixed with domain-type names
// in their various spellings, separators and near misses. Writes at most
// `capacity` bytes and returns how many.
size_t DecodeListText(Reader& in, uint8_t* out, size_t capacity);
// One piece of list text each: a word of the decoder's list, a "|", one raw
// byte; then the end of the text.
void EncodeListWord(Writer& out, std::string_view word);
void EncodeListSeparator(Writer& out);
void EncodeListByte(Writer& out, uint8_t byte);
void EncodeListEnd(Writer& out);

// The data length the host reports for the list it wrote: the text's length,
// one more, the buffer length, or any 32-bit value.
uint32_t DecodeListDataLength(Reader& in, uint32_t written, uint32_t bufferLength);
void EncodeListDataLengthAsWritten(Writer& out);

// The domain type the host answers GET_PARTICIPANT_TYPE with.
uint32_t DecodeParticipantType(Reader& in);
void EncodeParticipantType(Writer& out, int32_t domainType);

// The data length the host reports for any other primitive's answer: the
// buffer length, or any 32-bit value.
uint32_t DecodeReportedLength(Reader& in, uint32_t bufferLength);
void EncodeReportedLengthAsBuffer(Writer& out);

// --- The session fuzzer's actions ----------------------------------------------

// The trace level an input starts with, -1 to 4.
int32_t DecodeStartLevel(Reader& in);
void EncodeStartLevel(Writer& out, int32_t level);

enum class Action : uint8_t { kGet, kSet, kEvent, kCreate, kDestroy };
Action DecodeAction(Reader& in);
void EncodeAction(Writer& out, Action action);

// The call a service makes back into the module: kGet, kSet or kEvent.
Action DecodeNestedAction(Reader& in);
void EncodeNestedAction(Writer& out, Action action);

// The participants a request or an event names.
inline constexpr uint64_t kKoraxParticipant = 0x100;
inline constexpr uint64_t kOtherKoraxParticipant = 0x101;
inline constexpr uint64_t kMcpParticipant = 0x200;
uint64_t DecodeParticipant(Reader& in);
void EncodeParticipant(Writer& out, uint64_t participantId);

// An action code: mostly one of the direction's table, sometimes one of the
// other direction's, or any 32-bit value.
uint32_t DecodeCode(Reader& in, bool get);
void EncodeCode(Writer& out, bool get, uint32_t code);

uint32_t DecodeEventType(Reader& in);
void EncodeEventType(Writer& out, uint32_t eventType);

// The 32-bit value an event of type 34 (-1 to 5) or 44 (0 to 2) carries, or
// nothing: the record keeps the content the input gave it.
std::optional<int32_t> DecodeEventValue(Reader& in, uint32_t eventType);
void EncodeEventValue(Writer& out, uint32_t eventType, int32_t value);

// An ActionCreate: whether GetActionInterface runs first on a record of its
// own, whether the interface record and the action-context slot are null,
// the trace level, changes to the host's fields, and which services the host
// leaves out.
struct CreateChoice {
  bool negotiateFirst = false;
  bool nullRecord = false;
  bool nullSlot = false;
  int32_t traceLevel = 0;
  std::optional<uint32_t> interfaceType;
  std::optional<uint16_t> recordSize;
  std::optional<uint16_t> interfaceVersion;
  // Services by bit, 1 trace write, 2 send event, 4 register event, 8
  // execute primitive; unset: all.
  std::optional<uint8_t> services;
};
inline constexpr uint8_t kTraceWriteService = 1;
inline constexpr uint8_t kSendEventService = 2;
inline constexpr uint8_t kRegisterEventService = 4;
inline constexpr uint8_t kExecutePrimitiveService = 8;

// Reads the flags and the level; the rest is read by CreateChoice's other
// decoders, after the GetActionInterface call that negotiateFirst asks for.
CreateChoice DecodeCreateStart(Reader& in);
void DecodeCreateRecord(Reader& in, CreateChoice& choice);
void EncodeCreate(Writer& out, const CreateChoice& choice);  // negotiateFirst false only

// The record of a GetActionInterface call of its own.
struct NegotiateChoice {
  uint32_t interfaceType;
  uint16_t recordSize;
  uint16_t interfaceVersion;
};
NegotiateChoice DecodeNegotiate(Reader& in);

// A whole session input: a 16-bit length, the actions, then the answers.
struct SessionInput {
  Reader actions;
  Reader answers;
};
SessionInput SplitSession(const uint8_t* data, size_t size);
std::vector<uint8_t> JoinSession(const Writer& actions, const Writer& answers);

// --- The list fuzzer's input ----------------------------------------------------

// How the host answers GET_AUTO_ENUM_LIST for both participants' tests.
struct ListAnswer {
  int32_t traceLevel = 4;  // 1 to 4
  int32_t firstStatus = 0;   // QORA_OK, QORA_E_NEED_LARGER_BUFFER or QORA_E_NOT_SUPPORTED
  uint32_t neededSize = 0;   // asked for with QORA_E_NEED_LARGER_BUFFER, below 4096
  int32_t secondStatus = 0;  // of the call with the larger buffer
  // How the data length is reported: the list's length, one more, the
  // buffer length, or `reportedLength`.
  enum class Length : uint8_t { kWritten, kOneMore, kBuffer, kGiven } length = Length::kWritten;
  uint32_t reportedLength = 0;
  std::vector<uint8_t> text;
};

ListAnswer DecodeListAnswer(Reader& in);
// The list text is written by the EncodeList... pieces after it.
void EncodeListAnswerHead(Writer& out, const ListAnswer& answer);

}  // namespace korfuzz
