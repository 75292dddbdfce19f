#pragma once
// What a run reports: the summary (text and JSON) and the register dump.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vboard/board_services.h"
#include "vboard/plant.h"
#include "vboard/variables.h"

namespace vboard {

class Board;

struct RunSummary {
  double virtual_time_s = 0;
  std::uint64_t cycles = 0, sleep_cycles = 0, instructions = 0;
  std::map<std::string, std::uint64_t> interrupts;
  // Per exception source: cycles from entry (stacking included) to return,
  // nested handlers excluded.
  struct ExceptionCycles {
    std::uint64_t count = 0, min = 0, max = 0, preempted = 0;
    double mean = 0;
  };
  std::map<std::string, ExceptionCycles> exception_cycles;
  std::uint64_t fast_forwarded_cycles = 0;
  std::uint64_t executed_instructions = 0;  // instructions minus those of skipped idle-loop passes
  std::uint64_t events = 0;  // scheduled events run
  std::vector<GuestErrors::Entry> guest_errors;  // the first GuestErrors::kKept
  std::uint64_t guest_error_count = 0;          // all of them
  double real_time_s = 0;
  double real_time_factor = 0;  // virtual seconds per host second
  double instructions_per_second = 0;  // guest instructions (skipped ones included) per host second
  double executed_instructions_per_second = 0;
  std::uint64_t tx_bytes = 0;
  // --pty: TX bytes written to the terminal, the most ever queued while its
  // buffer was full, those dropped beyond the queue's bound and those still
  // queued when the run ended.
  struct Pty {
    bool used = false;
    std::uint64_t written = 0, queued_max = 0, dropped = 0, unsent = 0, queue_limit = 0;
  } pty;
  bool locked_up = false;
  std::string lockup_reason;
  std::uint32_t pc = 0, ipsr = 0, primask = 0;
  std::string engine;  // the core's execution engine: "native" or "unicorn"
  bool sleeping = false;
  // A peek or poke: the variable (path, address, declared type) and its bits.
  struct Access {
    Variable variable;
    double time_s;
    std::uint64_t bits;
  };
  std::vector<Access> peeks, pokes;
  std::vector<std::string> plant_lines;  // the text form, for stderr
  // The plant's figures (numbers with their unit in the key) at the end and
  // just before each load step; no description: no plant.
  std::string plant_description;
  std::vector<std::pair<std::string, double>> plant_figures;
  double plant_time_s = 0;
  std::vector<PlantFigures> plant_before_load_steps;
};

RunSummary summarize(const Board& board, double real_time_s);
// Strict JSON (RFC 8259), written with nlohmann-json; the fields are listed
// in README.md ("The run summary").
std::string summary_json(const RunSummary& s);
std::string summary_text(const RunSummary& s);
// {"RCC": {"CR": "0x00000083", ...}, ...} for every model, NVIC, SCB, SysTick.
std::string register_dump_json(const Board& board);

}  // namespace vboard
