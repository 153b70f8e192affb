// The proxies list under a core that streams a 2,000-member group: the decoding of each
// `OutboundGroupList`, its sort by delay and the list model's update by tag, beside python's
// decoding of the same bytes (python3-protobuf, the decoder python3-grpcio hands the bytes to);
// and the grid's frame time under the software scene graph while the lists arrive.

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <google/protobuf/arena.h>

#include "app/features/proxy/proxies_sort.h"
#include "app/features/proxy/proxy_list_model.h"

Q_IMPORT_QML_PLUGIN(QuarnVPN_ProxyPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_DialogsPlugin)

namespace {

using app::features::proxy::ProxiesSort;
using app::features::proxy::ProxyListModel;

constexpr int kMembers = 2000;

// Two lists of the same members whose delays differ, as a group test's successive lists do.
std::string ListBytes(int round) {
  qcore::OutboundGroupList list;
  auto* group = list.add_items();
  group->set_tag("select");
  group->set_type("selector");
  group->set_selectable(true);
  for (int i = 0; i < kMembers; ++i) {
    auto* item = group->add_items();
    item->set_tag("server-" + std::to_string(i) + " §x");
    item->set_tag_display("server-" + std::to_string(i));
    item->set_type(i % 3 == 0 ? "vless" : i % 3 == 1 ? "trojan" : "shadowsocks");
    item->set_url_test_delay(i % 7 == 0 ? 0 : 50 + (i * 37 + round * 101) % 2000);
    item->mutable_url_test_time()->set_seconds(1767225600 + round);
    item->set_is_visible(true);
    auto* ip = item->mutable_ipinfo();
    ip->set_ip("192.0.2." + std::to_string(i % 250));
    ip->set_country_code(i % 2 ? "de" : "us");
    ip->set_org(i % 5 ? "Hetzner Online GmbH" : "Example Hosting");
    ip->set_latitude(52.5);
    ip->set_longitude(13.4);
  }
  *group->mutable_selected() = group->items(0);
  return list.SerializeAsString();
}

QGuiApplication& App() {
  static int argc = 1;
  static char name[] = "proxy_list_bench";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

// One list as the notifier handles it: decoded, its first group taken, sorted by delay, and
// applied to the model.
void HandleList(const std::string& bytes, ProxyListModel& model) {
  qcore::OutboundGroupList list;
  list.ParseFromString(bytes);
  qcore::OutboundGroup group = std::move(*list.mutable_items(0));
  app::features::proxy::SortMembers(group, ProxiesSort::kDelay);
  model.SetGroup(&group);
}

// The same with the list decoded into an arena of its own and its group used where it lies.
void HandleListInArena(const std::string& bytes, ProxyListModel& model) {
  google::protobuf::Arena arena;
  auto* list = google::protobuf::Arena::CreateMessage<qcore::OutboundGroupList>(&arena);
  list->ParseFromString(bytes);
  qcore::OutboundGroup* group = list->mutable_items(0);
  app::features::proxy::SortMembers(*group, ProxiesSort::kDelay);
  model.SetGroup(group);
}

// The two lists in turn, each handled by `Handle`.
template <void (*Handle)(const std::string&, ProxyListModel&)>
void HandleLists(benchmark::State& state) {
  App();
  const std::string lists[2] = {ListBytes(0), ListBytes(1)};
  ProxyListModel model;
  Handle(lists[0], model);
  int round = 1;
  for (auto _ : state) {
    Handle(lists[round++ % 2], model);
    benchmark::DoNotOptimize(model.rowCount());
  }
  state.counters["bytes"] = static_cast<double>(lists[0].size());
}

void BM_DecodeSortUpdate(benchmark::State& state) { HandleLists<HandleList>(state); }
BENCHMARK(BM_DecodeSortUpdate)->Unit(benchmark::kMicrosecond);

void BM_DecodeArenaSortUpdate(benchmark::State& state) { HandleLists<HandleListInArena>(state); }
BENCHMARK(BM_DecodeArenaSortUpdate)->Unit(benchmark::kMicrosecond);

// The three steps on their own.
void BM_Decode(benchmark::State& state) {
  const std::string bytes = ListBytes(0);
  for (auto _ : state) {
    qcore::OutboundGroupList list;
    list.ParseFromString(bytes);
    benchmark::DoNotOptimize(list.items_size());
  }
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond);

// The same decoding into an arena, for comparison (the core client decodes without one).
void BM_DecodeArena(benchmark::State& state) {
  const std::string bytes = ListBytes(0);
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* list = google::protobuf::Arena::CreateMessage<qcore::OutboundGroupList>(&arena);
    list->ParseFromString(bytes);
    benchmark::DoNotOptimize(list->items_size());
  }
}
BENCHMARK(BM_DecodeArena)->Unit(benchmark::kMicrosecond);

void BM_Sort(benchmark::State& state) {
  qcore::OutboundGroupList lists[2];
  lists[0].ParseFromString(ListBytes(0));
  lists[1].ParseFromString(ListBytes(1));
  int round = 0;
  for (auto _ : state) {
    app::features::proxy::SortMembers(*lists[round++ % 2].mutable_items(0), ProxiesSort::kDelay);
  }
}
BENCHMARK(BM_Sort)->Unit(benchmark::kMicrosecond);

void BM_ModelUpdate(benchmark::State& state) {
  App();
  qcore::OutboundGroupList lists[2];
  for (int i = 0; i < 2; ++i) {
    lists[i].ParseFromString(ListBytes(i));
    app::features::proxy::SortMembers(*lists[i].mutable_items(0), ProxiesSort::kDelay);
  }
  ProxyListModel model;
  int round = 0;
  for (auto _ : state) model.SetGroup(&lists[round++ % 2].items(0));
}
BENCHMARK(BM_ModelUpdate)->Unit(benchmark::kMicrosecond);

// Python decoding the same bytes: the figure is the mean per list over 200 lists.
void BM_PythonDecode(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "proxy-list-bench";
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 2; ++i) {
    std::ofstream(dir / ("list" + std::to_string(i)), std::ios::binary) << ListBytes(i);
  }
  const std::string command = std::string("/usr/bin/python3 ") + QUARN_PROXY_LIST_DECODER + " " +
                              QUARN_CORE_PEER_PY_DIR + " " + (dir / "list0").string() + " " +
                              (dir / "list1").string() + " 200";
  double us = 0;
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    char line[256] = {0};
    if (!pipe || !fgets(line, sizeof line, pipe)) {
      state.SkipWithError("python3 decoder failed");
      if (pipe) pclose(pipe);
      break;
    }
    pclose(pipe);
    std::sscanf(line, "us_per_list=%lf", &us);
    state.SetIterationTime(us / 1e6);
  }
  state.counters["python_us_per_list"] = us;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PythonDecode)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

// The grid of tiles, 900 x 700 (three columns), one frame per arriving list.
void BM_GridFrameSoftware(benchmark::State& state) {
  App();
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QQmlEngine engine;
  ProxyListModel model;
  const std::string lists[2] = {ListBytes(0), ListBytes(1)};
  HandleList(lists[0], model);
  QQmlComponent component(&engine);
  component.setData(R"(
      import QtQuick
      import QtQuick.Controls
      import QuarnVPN.Proxy
      ApplicationWindow {
          width: 900; height: 700; visible: true
          property alias model: grid.model
          GridView {
              id: grid
              anchors.fill: parent
              readonly property int columns: ProxyVisuals.columns(width)
              cellWidth: width / columns
              cellHeight: 76
              reuseItems: true
              delegate: ProxyTile {
                  required property string title
                  required property string type
                  required property string delayText
                  required property int delayLevel
                  required property string flag
                  required property string organisation
                  required property bool selected
                  width: grid.cellWidth - 8
                  height: grid.cellHeight - 8
              }
          }
      })",
                    QUrl());
  std::unique_ptr<QObject> root(component.create());
  if (!root) {
    state.SkipWithError(component.errorString().toStdString().c_str());
    return;
  }
  root->setProperty("model", QVariant::fromValue<QObject*>(&model));
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  (void)window->grabWindow();
  int round = 1;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    HandleList(lists[round++ % 2], model);
    QCoreApplication::processEvents();
    const QImage frame = window->grabWindow();
    benchmark::DoNotOptimize(frame.width());
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_GridFrameSoftware)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
