// Draws the window in use for the documentation: a path map row, peers that
// have sent their SYNC, and the log lines of all that. Writes one PNG with the
// window twice, one above the other: on the Peers tab, widened to show every
// column, and on the Path Map tab.
//
//   winlodex-screenshot OUTPUT.png     (QT_QPA_PLATFORM=offscreen works)
#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app_fixture.h"
#include "common/temp_files.h"
#include "server/Ruvevivad.h"
#include "server/record.h"

namespace {

constexpr int kGap = 16;

const char kSettings[] =
    "SettingsUnit=1\r\n"
    "MainFormWidth=520\r\n"
    "MainFormHeight=420\r\n"
    "LogMask=1\r\n"
    "LearnSNfromNetwork=1\r\n"
    "RTOSPath1=/ED\r\n"
    "ServerPath1=/srv/vestral/ed\r\n"
    "RTOSPath2=/PR\r\n"
    "ServerPath2=/srv/vestral/projects\r\n";

// Station 7 sends the message text in record 'M' (after its SYNC with number
// 1, so this DATA carries number 2).
bool SendMessage(const platform::Ipv4Address& server, const char* text) {
  uint8_t record[RECORD_SIZE];
  std::memset(record, ' ', sizeof record);
  record[REC_STATION] = '0';
  record[REC_STATION + 1] = '7';
  record[REC_JOB] = 1;
  record[REC_CODE] = 'M';
  std::memcpy(record + REC_PARAM, "00000000", 8);  // parameter and priority
  PutChainString(record, text, REC_CHAIN);
  record[REC_END_MARK] = RECORD_END_MARK;

  uint8_t frame[PDV_DATA_FRAME_LENGTH] = {};
  const int length = EncodePdvHeader(frame, PDV_DATA, 2, 1, 7);
  std::memcpy(frame + PDV_RECORD_OFFSET + 2, record + 2, RECORD_SIZE - 2);
  platform::UdpEndpoint endpoint;
  return endpoint.Create() && endpoint.Bind(0) && endpoint.SendTo(frame, length, server) == length;
}

// The program's own port when it is free, so the picture shows what a user
// sees; a free port otherwise (a server may be running).
int PortForPicture() {
  platform::UdpEndpoint probe;
  if (probe.Create() && probe.Bind(PDV_UDP_PORT)) return PDV_UDP_PORT;
  return 0;
}

QImage Grab(TMainForm& form, int tab) {
  form.MainPageControl->setCurrentIndex(tab);
  QCoreApplication::processEvents();
  form.UpdateControls();
  QCoreApplication::processEvents();
  return form.grab().toImage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  QApplication application(argc, argv);
  testfiles::TempDir dir("app_screenshot");
  if (!dir.ok()) return 1;
  testfiles::WriteWhole(dir.File("winlodex.ini"), kSettings);
  apptest::ResetLog();

  bool ok = false;
  {
    MSettings settings(dir.File("winlodex.ini"));
    apptest::ScriptedOperator person;
    TMainFormOptions options = person.Options();
    options.serverPort = PortForPicture();
    TMainForm form(settings, options);
    form.show();
    MRUVEvivad* server = form.Server();
    apptest::Node node(server ? server->GetPort() : 0);
    if (server && node.ok()) {
      const int stations[] = {7, 12, 23};
      for (int station : stations) node.SendSync(station, 1);
      ok = apptest::WaitFor([&] { return server->Socket().GetPeerCount() == 3; });
    }
    if (ok) {
      const auto serverAddress =
          platform::Ipv4Address::Loopback(static_cast<uint16_t>(server->GetPort()));
      SendMessage(serverAddress, "Messlauf 12 beendet, Daten unter /ED/run12");
      // The message is shown once the worker has handled it; without it the
      // picture is still worth having.
      apptest::WaitFor(
          [&] {
            form.UpdateControls();
            return form.ConsoleMemo->toPlainText().contains(QStringLiteral("Messlauf"));
          },
          std::chrono::seconds(5));
    }
    if (ok) {
      const QImage pathMap = Grab(form, 3);
      // Wide enough for every column of the peers grid, as an operator who
      // watches the link health would make it.
      form.MainPageControl->setCurrentIndex(2);
      QCoreApplication::processEvents();
      QTableWidget* grid = form.PeersStringGrid;
      const int columns = grid->horizontalHeader()->length() + 2 * grid->frameWidth() +
                          grid->verticalScrollBar()->sizeHint().width();
      form.resize(form.width() + std::max(0, columns - grid->viewport()->width()), form.height());
      grid->horizontalScrollBar()->setValue(0);
      const QImage peers = Grab(form, 2);
      QImage both(std::max(peers.width(), pathMap.width()),
                  peers.height() + kGap + pathMap.height(), QImage::Format_ARGB32);
      both.fill(Qt::transparent);
      QPainter painter(&both);
      painter.drawImage(0, 0, peers);
      painter.drawImage(0, peers.height() + kGap, pathMap);
      painter.end();
      ok = both.save(QString::fromLocal8Bit(argv[1]), "PNG");
    }
    form.close();
  }
  if (!ok) std::fprintf(stderr, "winlodex-screenshot: could not draw the window\n");
  return ok ? 0 : 1;
}
