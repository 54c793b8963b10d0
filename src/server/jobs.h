// Jobs (Auftrag): one multi-record exchange with a station, found by station
// and job number; the job list, the choice of the next job to serve, and the
// job-number allocator for jobs the server opens. Worker thread only.
#pragma once

#include <cstdint>
#include <cstdio>

struct RamBuffer;

// flags
inline constexpr uint8_t DELETE_AFTER_SEND = 0x01;  // deleted once its next record is composed
inline constexpr uint8_t SOURCE_EXHAUSTED = 0x02;   // the data source is at its end
inline constexpr uint8_t RAMFILE_SOURCE = 0x04;     // data to send come from ramfile
inline constexpr uint8_t WRITE_JOB = 0x08;          // opened by 'A': the node writes
inline constexpr uint8_t READ_JOB = 0x10;           // started by 'D': the server sends a file
inline constexpr uint8_t SEND_PENDING = 0x20;       // a record is ready to be composed
inline constexpr uint8_t STREAM_OPEN = 0x80;        // stream is open
// flags2
inline constexpr uint8_t DELETED = 0x10;  // waiting for the purge

inline constexpr int NODE_PATH_SIZE = 240;    // longest string 1 of a record + terminator
inline constexpr int NODE_PATH_KEPT = 77;     // node_path after translation
inline constexpr int SECOND_NAME_SIZE = 256;
inline constexpr int HOST_PATH_SIZE = 1024;
inline constexpr int JOB_COUNTER_STATIONS = 32;  // stations with job-number counters

struct Auftrag {
  FILE* stream;        // host file, the console sink, or null
  RamBuffer* ramfile;  // in-memory data of the job
  uint8_t flags;
  uint8_t flags2;
  char code;  // function code of the next record the server sends
  char node_path[NODE_PATH_SIZE];
  char second_name[SECOND_NAME_SIZE];
  char host_path[HOST_PATH_SIZE];
  char mode_word[5];
  char priority[5];
  char station[2];  // the node's two station characters
  int atragnr;
  uint8_t node_atragnr;  // the node's own job number while a 'T' runs under ours
  int window;
  int block_count;
  uint32_t file_date;
  uint32_t file_time;
  Auftrag* next;
};

// A zeroed job appended to the list; null (error 13 reported) when memory is out.
Auftrag* NewAuftrag();

// Copies station, job number, priority and mode word from the request.
void TakeRequestFields(Auftrag* job);

// The live job of the current request (station and job number), or null.
Auftrag* FindAuftrag();

// The first live job at or after start (head when null) whose node_path is path.
Auftrag* FindAuftragByPath(const char* path, Auftrag* start);

// Marks the job deleted; it stays in the list until the next purge. Null ignored.
void DeleteAuftrag(Auftrag* job);

// Frees every deleted job.
void PurgeAuftraege();

// The ready job (SEND_PENDING, not deleted) with the smallest priority below
// 0x0FFF; the older one on equal values. Null when none.
Auftrag* NextReadyAuftrag();

// A fresh job number for a job the server opens towards station, or -1.
int get_atragnr(int station);

// The station number named by a job's or record's two station characters,
// the way the link layer reads them (first * 10 + second - 528).
inline int StationNumber(const char* chars) {
  return static_cast<unsigned char>(chars[0]) * 10 + static_cast<unsigned char>(chars[1]) - 528;
}
