// Writes the fuzz targets' seeds: small, meaningful inputs in the format the
// targets read (fuzz_input.h), with the action codes of the host core's
// contract. The fuzzer mutates from there.
//
//   kor_fuzz_seeds DIR    writes DIR/session/<name> and DIR/list/<name>
//
// scripts/fuzz.sh runs it before every run, so that the seeds follow the
// contract and the format; `kor_fuzz_seeds fuzz/corpus` rewrites the
// committed ones.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "qora/contract.h"
#include "qora_vocabulary.h"

namespace {

using korfuzz::Action;
using korfuzz::RecordChoice;
using korfuzz::Writer;

// --- Session seeds: the actions ----------------------------------------------

uint32_t Code(const char (&text)[5]) { return QoraCode(text); }

// Writes a create's operands without an action code. The input's first create is implied, so
// Start() calls this directly, while CreateAgain() puts the code in front for a later one.
void Create(Writer& out, int32_t level, std::optional<uint8_t> services = std::nullopt) {
  korfuzz::CreateChoice choice;
  choice.traceLevel = level;
  choice.services = services;
  korfuzz::EncodeCreate(out, choice);
}

void CreateAgain(Writer& out, int32_t level, std::optional<uint8_t> services = std::nullopt) {
  korfuzz::EncodeAction(out, Action::kCreate);
  Create(out, level, services);
}

// What a GET seed can vary. A seed names just the field it is about, such as {.p1 = kAbsent}, and
// the others keep these defaults.
struct GetChoice {
  uint64_t participant = korfuzz::kKoraxParticipant;
  RecordChoice p1;
  RecordChoice response;
};

// The writes must keep the order in which fuzz_input.h reads a GET. The code goes in twice: as the
// action's code and as the text of the p1 record.
void Get(Writer& out, const char (&code)[5], const GetChoice& choice = {}) {
  const qora::GetCodeRow* row = qora::FindGetCode(Code(code));
  korfuzz::EncodeAction(out, Action::kGet);
  korfuzz::EncodeParticipant(out, choice.participant);
  korfuzz::EncodeCode(out, true, Code(code));
  korfuzz::EncodeRecord(out, choice.p1, 4, code);
  // The response is sized by the code's row in the vocabulary; a code without a row gets 4 bytes.
  korfuzz::EncodeRecord(out, choice.response, row != nullptr ? row->answerSize : 4);
}

std::string Word(int32_t value) {
  std::string bytes(4, '\0');
  // Lowest byte first on any machine: 300 (0x12C) gives 2C 01 00 00. The shift is done unsigned,
  // so that -1 gives FF four times.
  for (size_t i = 0; i < 4; ++i) bytes[i] = char(uint32_t(value) >> (8 * i));
  return bytes;
}

// Unlike in Get(), the p1 record cannot be varied: it holds the code with default choices, and
// request shapes just the second record, which carries the value.
void Set(Writer& out, const char (&code)[5], int32_t value = 0, RecordChoice request = {}) {
  korfuzz::EncodeAction(out, Action::kSet);
  korfuzz::EncodeParticipant(out, korfuzz::kKoraxParticipant);
  korfuzz::EncodeCode(out, false, Code(code));
  korfuzz::EncodeRecord(out, {}, 4, code);
  korfuzz::EncodeRecord(out, request, 4, Word(value));
}

void Event(Writer& out, uint32_t eventType, int32_t value,
           uint64_t participant = korfuzz::kKoraxParticipant, RecordChoice data = {}) {
  korfuzz::EncodeAction(out, Action::kEvent);
  korfuzz::EncodeParticipant(out, participant);
  korfuzz::EncodeEventType(out, eventType);
  korfuzz::EncodeRecord(out, data, 4, Word(value));
  // The value is written a second time, apart from the record's bytes. Both come from the same
  // argument, so they agree.
  korfuzz::EncodeEventValue(out, eventType, value);
}

void Destroy(Writer& out) { korfuzz::EncodeAction(out, Action::kDestroy); }

// --- Session seeds: the host's answers, at trace level 0 where no trace line
// asks for a byte ------------------------------------------------------------------

// A primitive without a response buffer (809, 812).
void AnswerPlain(Writer& out, int32_t status = QORA_OK) {
  // An answer opens with whether the host first calls back into the module. After false the status
  // follows at once; after true a nested action stands between the two, as in CallBack().
  korfuzz::EncodeCallBack(out, false);
  korfuzz::EncodeStatus(out, status);
  korfuzz::EncodeReportedLengthAsBuffer(out);
}

// The list: its words ("|" a separator), written whole.
void AnswerList(Writer& out, const std::vector<std::string_view>& words = {}) {
  korfuzz::EncodeCallBack(out, false);
  korfuzz::EncodeStatus(out, QORA_OK);
  for (const std::string_view word : words) {
    if (word == "|") {
      korfuzz::EncodeListSeparator(out);
    } else {
      korfuzz::EncodeListWord(out, word);
    }
  }
  // No word count is written in front, so this end mark closes the list and must come before the
  // length choice. Without words the list is empty and names no type.
  korfuzz::EncodeListEnd(out);
  korfuzz::EncodeListDataLengthAsWritten(out);
}

// Answers just the first of two calls: it carries a size and no text, so the answer to the
// repeated call, normally AnswerList(), has to be written right after it.
void AnswerListNeedsMore(Writer& out, uint32_t size) {
  korfuzz::EncodeCallBack(out, false);
  korfuzz::EncodeStatus(out, QORA_E_NEED_LARGER_BUFFER);
  korfuzz::EncodeNeededSize(out, size);
}

// Send event and register event.
void AnswerStatus(Writer& out, int32_t status = QORA_OK) {
  korfuzz::EncodeCallBack(out, false);
  korfuzz::EncodeStatus(out, status);
}

using Seed = std::pair<const char*, std::vector<uint8_t>>;

constexpr uint32_t k34 = QORA_EVENT_LOG_VERBOSITY_CHANGED;
constexpr uint32_t k44 = QORA_EVENT_OS_POWER_SOURCE_CHANGED;
constexpr uint32_t k84 = QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE;

// The trace level the input starts with, and the create's.
void Start(Writer& out, int32_t level, std::optional<int32_t> createLevel = std::nullopt) {
  // The start level comes before anything else in the input. The two levels can differ:
  // QuietStartupAndGet() starts at 0 and creates with -1.
  korfuzz::EncodeStartLevel(out, level);
  Create(out, createLevel.value_or(level));
}

// A start-up and a GET "NTMP" without tracing, so that only the services read
// answers; the answers to the NVAPI action's switching off and on.
void QuietStartupAndGet(Writer& out) {
  // Scripts with their own answers count on this quiet start. Answers are matched to host calls by
  // order alone, so a trace write that took a byte would shift all the answers behind it.
  Start(out, 0, -1);
  Get(out, "NTMP");
}

// These two belong at the front of a script, because the start-up makes both calls before it asks
// for the first list.
void AnswerNvapiSwitches(Writer& out) {
  AnswerPlain(out);
  AnswerPlain(out);
}

// The plain case: a traced start-up and one GET, with no scripted answers.
std::vector<uint8_t> StartupGet() {
  Writer actions;
  Start(actions, 4);
  Get(actions, "NTMP");
  return korfuzz::JoinSession(actions, {});
}

// Goes through one power-source event with value 1 and one with value 0, with reads and writes
// between them.
std::vector<uint8_t> PowerSource() {
  Writer actions;
  Start(actions, 4);
  Event(actions, k44, 1);
  Get(actions, "NTPP");
  Set(actions, "NTPP", 50);
  Set(actions, "NPHC");
  Get(actions, "GEC1");
  Get(actions, "NPLL");
  Set(actions, "NPLH", 90);
  Event(actions, k44, 0);
  // Reads back the code that was set to 90 before the second event, so the seed covers what that
  // event does to a stored value.
  Get(actions, "NPLH");
  return korfuzz::JoinSession(actions, {});
}

// Takes participants away between requests: after the first k84 event the next GET still names the
// same participant, and later a GET names the other one, which is then taken away as well.
std::vector<uint8_t> Rebind() {
  Writer actions;
  Start(actions, 3);
  Get(actions, "NTMP");
  Event(actions, k84, 0);
  Get(actions, "NGOD");
  Set(actions, "NGOD", 1);
  Event(actions, k34, 2);
  Get(actions, "NTMP", {.participant = korfuzz::kOtherKoraxParticipant});
  Event(actions, k84, 0, korfuzz::kOtherKoraxParticipant);
  Event(actions, k84, 0, korfuzz::kMcpParticipant);
  return korfuzz::JoinSession(actions, {});
}

std::vector<uint8_t> BadRecords() {
  constexpr RecordChoice kAbsent = {.shape = RecordChoice::Shape::kAbsent};
  constexpr RecordChoice kShortUint32 = {.type = QORA_DATA_UINT32, .length = 2};
  Writer actions;
  Start(actions, 2);
  // A well-formed GET comes first, so that the bad records below meet a module that has already
  // served a request. Each later action changes one record and leaves the rest at their defaults.
  Get(actions, "NTMP");
  Get(actions, "NTMP", {.p1 = kAbsent});
  Get(actions, "NTMP", {.response = kShortUint32});
  Get(actions, "NTMP", {.p1 = {.length = 3}});
  Get(actions, "GEU0", {.response = {.type = QORA_DATA_VOID, .length = 2}});
  Get(actions, "GEC1", {.response = {.length = 8}});
  Set(actions, "NTPP", 0, kShortUint32);
  Set(actions, "NSDB", 0, {.type = QORA_DATA_UINT8, .length = 1});
  // The data length (4) is larger than the buffer length (1). The last event has the opposite
  // case, a data length of 2 with the buffer length left alone.
  Event(actions, k44, 1, korfuzz::kKoraxParticipant,
        {.type = QORA_DATA_UINT8, .length = 1, .dataLength = 4});
  Event(actions, k34, 4, korfuzz::kKoraxParticipant, kAbsent);
  Event(actions, k44, 1, korfuzz::kKoraxParticipant, {.dataLength = 2});
  return korfuzz::JoinSession(actions, {});
}

// Both lists are larger than the module's first buffer.
std::vector<uint8_t> ListNeedsMore() {
  Writer actions, answers;
  QuietStartupAndGet(actions);
  AnswerNvapiSwitches(answers);
  // Both sizes lie above the first buffer's 128 bytes, 130 only just. The texts are far shorter
  // than what is asked for: the first list has 30 bytes.
  AnswerListNeedsMore(answers, 200);
  AnswerList(answers, {"QORA_DOMAIN_TYPE_KORAX", "|", "dgfxmcp"});
  AnswerListNeedsMore(answers, 130);
  AnswerList(answers, {"AHCI", "|", "|"});
  // One send event for two lists: the first names KORAX and DGFXMCP, so no announcement follows
  // it, while the second names only AHCI beside empty tokens.
  AnswerStatus(answers);
  return korfuzz::JoinSession(actions, answers);
}

// GET_PARTICIPANT_TYPE calls back with event 84, then answers 44.
std::vector<uint8_t> CallBack() {
  Writer actions, answers;
  QuietStartupAndGet(actions);
  AnswerNvapiSwitches(answers);
  // An empty list keeps nobody from being announced, so each of the two lists is followed by the
  // answer to a send event.
  for (int participant = 0; participant < 2; ++participant) {
    AnswerList(answers);
    AnswerStatus(answers);
  }
  AnswerStatus(answers);  // the two registrations
  AnswerStatus(answers);
  // The nested event sits inside this answer, between the call-back choice and the status. Its
  // fields have the same order as in Event().
  korfuzz::EncodeCallBack(answers, true);
  korfuzz::EncodeNestedAction(answers, Action::kEvent);
  korfuzz::EncodeParticipant(answers, korfuzz::kKoraxParticipant);
  korfuzz::EncodeEventType(answers, k84);
  korfuzz::EncodeRecord(answers, {}, 4);
  korfuzz::EncodeEventValue(answers, k84, 0);
  // From here on the outer answer goes on: its status, the participant type and the reported
  // length.
  korfuzz::EncodeStatus(answers, QORA_OK);
  korfuzz::EncodeParticipantType(answers, QORA_DOMAIN_TYPE_KORAX);
  korfuzz::EncodeReportedLengthAsBuffer(answers);
  return korfuzz::JoinSession(actions, answers);
}

// The first host call of the start-up (809, made under the context's lock)
// calls back with a GET, which the module refuses without binding; the
// answers that follow are a well-behaved host's. At trace level 2 the
// refusal's warning is written.
std::vector<uint8_t> CallBackRefused() {
  Writer actions, answers;
  Start(actions, 2);
  Get(actions, "NTMP");
  korfuzz::EncodeCallBack(answers, true);
  korfuzz::EncodeNestedAction(answers, Action::kGet);
  korfuzz::EncodeParticipant(answers, korfuzz::kKoraxParticipant);
  korfuzz::EncodeCode(answers, true, Code("NTMP"));
  korfuzz::EncodeRecord(answers, {}, 4, "NTMP");
  korfuzz::EncodeRecord(answers, {}, 4);
  // The script stops after the nested GET, so unlike in CallBack() the outer answer's own status
  // is not written.
  return korfuzz::JoinSession(actions, answers);
}

// A second create, a destroy, then creates without the register-event and
// without the trace-write service.
std::vector<uint8_t> Recreate() {
  Writer actions;
  Start(actions, 4);
  // This create comes while the first one is still in force; only the third follows a destroy.
  CreateAgain(actions, 4);
  Get(actions, "NTMP");
  Destroy(actions);
  CreateAgain(actions, 4,
              korfuzz::kTraceWriteService | korfuzz::kSendEventService |
                  korfuzz::kExecutePrimitiveService);
  Get(actions, "NTMP");
  CreateAgain(actions, 4,
              korfuzz::kSendEventService | korfuzz::kRegisterEventService |
                  korfuzz::kExecutePrimitiveService);
  Get(actions, "NTMP");
  return korfuzz::JoinSession(actions, {});
}

// The names become file names under DIR/session, so they must differ: a second seed of the same
// name would overwrite the first.
std::vector<Seed> SessionSeeds() {
  return {{"startup-get", StartupGet()},   {"power-source", PowerSource()},
          {"rebind", Rebind()},            {"bad-records", BadRecords()},
          {"list-needs-more", ListNeedsMore()}, {"call-back", CallBack()},
          {"call-back-refused", CallBackRefused()}, {"recreate", Recreate()}};
}

// --- List seeds -----------------------------------------------------------------

// A word of the decoder's list, "|", or one raw byte.
struct ListPiece {
  std::string_view word;
  // A value from 0 up takes precedence over the word, so {"", 0} puts a NUL into the list; -1
  // means that the word counts.
  int raw = -1;
};

// Writes no end mark, unlike AnswerList(), because the list text is the last part of a list input.
std::vector<uint8_t> List(const std::vector<ListPiece>& pieces, korfuzz::ListAnswer answer = {}) {
  Writer out;
  korfuzz::EncodeListAnswerHead(out, answer);
  for (const ListPiece& piece : pieces) {
    if (piece.raw >= 0) {
      korfuzz::EncodeListByte(out, uint8_t(piece.raw));
    } else if (piece.word == "|") {
      korfuzz::EncodeListSeparator(out);
    } else {
      korfuzz::EncodeListWord(out, piece.word);
    }
  }
  return out.bytes();
}

std::vector<Seed> ListSeeds() {
  using Length = korfuzz::ListAnswer::Length;
  korfuzz::ListAnswer needsMore;
  needsMore.firstStatus = QORA_E_NEED_LARGER_BUFFER;
  needsMore.neededSize = 300;
  // The list is "|||", which holds only empty tokens and so names no type.
  korfuzz::ListAnswer separators;
  separators.traceLevel = 3;
  // Reports 4000 bytes, far beyond the 128-byte buffer. The text has a NUL behind AHCI, so KORAX
  // and DGFXMCP after it do not count as named.
  korfuzz::ListAnswer reported;
  reported.length = Length::kGiven;
  reported.reportedLength = 4000;
  // With a failing status the list's text does not matter: nobody is announced, not even a
  // participant the text leaves out.
  korfuzz::ListAnswer failure;
  failure.firstStatus = QORA_E_NOT_SUPPORTED;
  // Reports all 128 bytes as data although the text has 77. Of its five tokens only the last,
  // "Qora_Domain_Type_Korax", names a type, since case is ignored.
  korfuzz::ListAnswer whole;
  whole.length = Length::kBuffer;

  // Eight prefixes of 17 bytes make one token of 136 bytes that names nothing. KORAX then starts
  // at byte 137, behind the first buffer's 128, and is seen only in the enlarged one of 300.
  std::vector<ListPiece> prefixes(8, {"QORA_DOMAIN_TYPE_"});
  prefixes.insert(prefixes.end(), {{"|"}, {"KORAX"}});
  return {
      {"names-korax", List({{"QORA_DOMAIN_TYPE_KORAX"}})},
      {"suffix-lower", List({{"AHCI"}, {"|"}, {"dgfxmcp"}, {"|"}, {"ZDGFX2"}})},
      {"needs-more", List(prefixes, needsMore)},
      {"separators", List({{"|"}, {"|"}, {"|"}}, separators)},
      {"nul-inside", List({{"AHCI"}, {"", 0}, {"KORAX"}, {"|"}, {"DGFXMCP"}}, reported)},
      {"failure", List({{"KORAX"}}, failure)},
      {"near-misses", List({{"QORA DOMAIN TYPE "},
                            {"KORAX"},
                            {"|"},
                            {" KORAX"},
                            {"|"},
                            {"KORAXX"},
                            {"|"},
                            {"qora_domain_type_"},
                            {"|"},
                            {"Qora_Domain_Type_Korax"}},
                           whole)},
  };
}

bool Write(const std::filesystem::path& folder, const std::vector<Seed>& seeds) {
  // With an error code the call does not throw, and a folder that already exists is no error.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "kor_fuzz_seeds: cannot make %s: %s\n", folder.c_str(),
                 error.message().c_str());
    return false;
  }
  for (const auto& [name, bytes] : seeds) {
    const std::filesystem::path path = folder / name;
    // Binary, so that no byte is translated, and truncated, so that a longer old seed leaves no
    // tail. Files of seeds that no longer exist are not removed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "kor_fuzz_seeds: cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kor_fuzz_seeds DIR (writes DIR/session and DIR/list)\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // The list seeds are written only if the session seeds succeeded. The exit code is 1 for a
  // failed write and 2 for wrong usage.
  return Write(root / "session", SessionSeeds()) && Write(root / "list", ListSeeds()) ? 0 : 1;
}
