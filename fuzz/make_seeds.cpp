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
#include <functional>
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

struct GetChoice {
  uint64_t participant = korfuzz::kKoraxParticipant;
  RecordChoice p1;
  RecordChoice response;
};

void Get(Writer& out, const char (&code)[5], const GetChoice& choice = {}) {
  const qora::GetCodeRow* row = qora::FindGetCode(Code(code));
  korfuzz::EncodeAction(out, Action::kGet);
  korfuzz::EncodeParticipant(out, choice.participant);
  korfuzz::EncodeCode(out, true, Code(code));
  korfuzz::EncodeRecord(out, choice.p1, 4, code);
  korfuzz::EncodeRecord(out, choice.response, row != nullptr ? row->answerSize : 4);
}

std::string Word(int32_t value) {
  std::string bytes(4, '\0');
  for (size_t i = 0; i < 4; ++i) bytes[i] = char(uint32_t(value) >> (8 * i));
  return bytes;
}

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
  korfuzz::EncodeEventValue(out, eventType, value);
}

void Destroy(Writer& out) { korfuzz::EncodeAction(out, Action::kDestroy); }

// --- Session seeds: the host's answers, at trace level 0 where no trace line
// asks for a byte ------------------------------------------------------------------

// A primitive without a response buffer (809, 812).
void AnswerPlain(Writer& out, int32_t status = QORA_OK) {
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
  korfuzz::EncodeListEnd(out);
  korfuzz::EncodeListDataLengthAsWritten(out);
}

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

std::vector<uint8_t> Session(const std::function<void(Writer&)>& actions,
                             const std::function<void(Writer&)>& answers = nullptr) {
  Writer a, b;
  actions(a);
  if (answers) answers(b);
  return korfuzz::JoinSession(a, b);
}

std::vector<Seed> SessionSeeds() {
  constexpr uint32_t k34 = QORA_EVENT_LOG_VERBOSITY_CHANGED;
  constexpr uint32_t k44 = QORA_EVENT_OS_POWER_SOURCE_CHANGED;
  constexpr uint32_t k84 = QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE;
  // The trace level the input starts with, then the create's.
  const auto start = [](Writer& out, int32_t level, std::optional<int32_t> createLevel = {}) {
    korfuzz::EncodeStartLevel(out, level);
    Create(out, createLevel.value_or(level));
  };
  const RecordChoice small = {RecordChoice::Shape::kPresent, QORA_DATA_UINT32, 2, std::nullopt};
  std::vector<Seed> seeds;
  seeds.emplace_back("startup-get", Session([&](Writer& out) {
                       start(out, 4);
                       Get(out, "NTMP");
                     }));
  seeds.emplace_back("power-source", Session([&](Writer& out) {
                       start(out, 4);
                       Event(out, k44, 1);
                       Get(out, "NTPP");
                       Set(out, "NTPP", 50);
                       Set(out, "NPHC");
                       Get(out, "GEC1");
                       Get(out, "NPLL");
                       Set(out, "NPLH", 90);
                       Event(out, k44, 0);
                       Get(out, "NPLH");
                     }));
  seeds.emplace_back("rebind", Session([&](Writer& out) {
                       start(out, 3);
                       Get(out, "NTMP");
                       Event(out, k84, 0);
                       Get(out, "NGOD");
                       Set(out, "NGOD", 1);
                       Event(out, k34, 2);
                       Get(out, "NTMP", {.participant = korfuzz::kOtherKoraxParticipant});
                       Event(out, k84, 0, korfuzz::kOtherKoraxParticipant);
                       Event(out, k84, 0, korfuzz::kMcpParticipant);
                     }));
  seeds.emplace_back("bad-records", Session([&](Writer& out) {
                       start(out, 2);
                       Get(out, "NTMP");
                       Get(out, "NTMP", {.p1 = {.shape = RecordChoice::Shape::kAbsent}});
                       Get(out, "NTMP", {.response = small});
                       Get(out, "NTMP", {.p1 = {.length = 3}});
                       Get(out, "GEU0", {.response = {.type = QORA_DATA_VOID, .length = 2}});
                       Get(out, "GEC1", {.response = {.length = 8}});
                       Set(out, "NTPP", 0, small);
                       Set(out, "NSDB", 0, {.type = QORA_DATA_UINT8, .length = 1});
                       Event(out, k44, 1, korfuzz::kKoraxParticipant,
                             {.type = QORA_DATA_UINT8, .length = 1, .dataLength = 4});
                       Event(out, k34, 4, korfuzz::kKoraxParticipant,
                             {.shape = RecordChoice::Shape::kAbsent});
                       Event(out, k44, 1, korfuzz::kKoraxParticipant, {.dataLength = 2});
                     }));
  seeds.emplace_back("list-needs-more", Session(
                                            [&](Writer& out) {
                                              start(out, 0, -1);
                                              Get(out, "NTMP");
                                            },
                                            [](Writer& out) {
                                              AnswerPlain(out);
                                              AnswerPlain(out);
                                              AnswerListNeedsMore(out, 200);
                                              AnswerList(out, {"QORA_DOMAIN_TYPE_KORAX", "|", "dgfxmcp"});
                                              AnswerListNeedsMore(out, 130);
                                              AnswerList(out, {"AHCI", "|", "|"});
                                              AnswerStatus(out);
                                            }));
  seeds.emplace_back("call-back", Session(
                                      [&](Writer& out) {
                                        start(out, 0, -1);
                                        Get(out, "NTMP");
                                      },
                                      [](Writer& out) {
                                        AnswerPlain(out);
                                        AnswerPlain(out);
                                        AnswerList(out);
                                        AnswerStatus(out);
                                        AnswerList(out);
                                        AnswerStatus(out);
                                        AnswerStatus(out);
                                        AnswerStatus(out);
                                        // GET_PARTICIPANT_TYPE calls back with event 84, then
                                        // answers 44.
                                        korfuzz::EncodeCallBack(out, true);
                                        korfuzz::EncodeNestedAction(out, Action::kEvent);
                                        korfuzz::EncodeParticipant(out, korfuzz::kKoraxParticipant);
                                        korfuzz::EncodeEventType(out, k84);
                                        korfuzz::EncodeRecord(out, {}, 4);
                                        korfuzz::EncodeEventValue(out, k84, 0);
                                        korfuzz::EncodeStatus(out, QORA_OK);
                                        korfuzz::EncodeParticipantType(out, QORA_DOMAIN_TYPE_KORAX);
                                        korfuzz::EncodeReportedLengthAsBuffer(out);
                                      }));
  seeds.emplace_back("recreate", Session([&](Writer& out) {
                       start(out, 4);
                       CreateAgain(out, 4);
                       Get(out, "NTMP");
                       Destroy(out);
                       CreateAgain(out, 4,
                                   korfuzz::kTraceWriteService | korfuzz::kSendEventService |
                                       korfuzz::kExecutePrimitiveService);
                       Get(out, "NTMP");
                       CreateAgain(out, 4,
                                   korfuzz::kSendEventService | korfuzz::kRegisterEventService |
                                       korfuzz::kExecutePrimitiveService);
                       Get(out, "NTMP");
                     }));
  return seeds;
}

// --- List seeds -----------------------------------------------------------------

// A word of the decoder's list, "|", or one raw byte.
struct ListPiece {
  std::string_view word;
  int raw = -1;
};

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
  korfuzz::ListAnswer separators;
  separators.traceLevel = 3;
  korfuzz::ListAnswer reported;
  reported.length = Length::kGiven;
  reported.reportedLength = 4000;
  korfuzz::ListAnswer failure;
  failure.firstStatus = QORA_E_NOT_SUPPORTED;
  korfuzz::ListAnswer whole;
  whole.length = Length::kBuffer;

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
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "kor_fuzz_seeds: cannot make %s: %s\n", folder.c_str(),
                 error.message().c_str());
    return false;
  }
  for (const auto& [name, bytes] : seeds) {
    const std::filesystem::path path = folder / name;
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
  return Write(root / "session", SessionSeeds()) && Write(root / "list", ListSeeds()) ? 0 : 1;
}
