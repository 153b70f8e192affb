/*
 * Shows a JSON document as a flat list of tree rows and lets it be edited row by row or as text.
 * `data_` holds the document; `Rebuild` flattens its visible part into `rows_`, whose entries
 * point into `data_`, so a change of structure needs a rebuild before the rows are read again.
 * `expanded_` keeps the open containers by path text and so outlives the rows. Row edits change
 * `data_` at once, text edits after a delay and a successful parse; both report through one
 * pending change that `flush` runs. Search walks the whole document, then opens and scrolls to its
 * hits.
 */
#include "app/features/profile/details/json_editor/json_editor_model.h"

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>
#include <utility>

#include "app/features/profile/details/json_editor/json_editor_templates.h"

namespace app::features::profile::details::json_editor {

namespace {

// Names the document itself and starts every path. It is not a member of `data_`, so walks over
// the document begin below it.
constexpr const char* kRootName = "config";
constexpr const char* kNewKey = "new_key_added";
constexpr const char* kTemplateSeparator = "___";
constexpr int kIndentStep = 18;

std::string SegmentText(const Segment& segment) {
  if (const auto* name = std::get_if<std::string>(&segment)) return *name;
  return std::to_string(std::get<std::size_t>(segment));
}

// "[a, b]" + segment -> "[a, b, segment]".
std::string ChildPathText(const std::string& parent, const std::string& segment) {
  // `parent` must end in the closing bracket, which is dropped first. The result has to equal
  // `PathText` for the same path, because both are used as keys of `expanded_`.
  std::string text = parent;
  text.pop_back();
  text += ", ";
  text += segment;
  text += ']';
  return text;
}

// Lower case for matching: ASCII by byte, other text through QString.
std::string Lower(const std::string& text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return QString::fromStdString(text).toLower().toStdString();
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool IsTopLevelList(const Json& node, const std::string& dotted) {
  return node.is_array() && (dotted == "config.outbounds" || dotted == "config.endpoints");
}

// `value` is the string that `select` understands; labels and separators leave it empty.
QVariantMap Entry(const char* kind, const QString& text = {}, const QString& value = {}) {
  return {{QStringLiteral("kind"), QString::fromLatin1(kind)},
          {QStringLiteral("text"), text},
          {QStringLiteral("value"), value}};
}

const char* KindOf(const Json& node) {
  if (node.is_object()) return "object";
  if (node.is_array()) return "array";
  return "scalar";
}

const char* ValueKindOf(const Json& node) {
  if (node.is_string()) return "string";
  if (node.is_number_integer()) return "integer";
  if (node.is_number_float()) return "real";
  if (node.is_boolean()) return "bool";
  if (node.is_null()) return "null";
  return KindOf(node);
}

// A name for something that is not an object, or an index past the end, changes nothing. A name
// that the object lacks is added.
void StoreUnder(Json& container, const Segment& segment, Json value) {
  if (const auto* name = std::get_if<std::string>(&segment)) {
    if (container.is_object()) container[*name] = std::move(value);
  } else if (container.is_array()) {
    const auto index = std::get<std::size_t>(segment);
    if (index < container.size()) container[index] = std::move(value);
  }
}

// Stores `value` under "new_key_added" in an object, appends it to an array.
void AddNew(Json& node, Json value) {
  if (node.is_object()) {
    node[kNewKey] = std::move(value);
  } else if (node.is_array()) {
    node.push_back(std::move(value));
  }
}

void ExpandAllUnder(const Json& node, const std::string& path_text,
                    std::unordered_set<std::string>& expanded) {
  expanded.insert(path_text);
  if (node.is_object()) {
    for (const auto& [name, member] : node.items()) {
      if (member.is_structured()) ExpandAllUnder(member, ChildPathText(path_text, name), expanded);
    }
  } else {
    for (std::size_t i = 0; i < node.size(); ++i) {
      if (node[i].is_structured()) {
        ExpandAllUnder(node[i], ChildPathText(path_text, std::to_string(i)), expanded);
      }
    }
  }
}

}  // namespace

// The path of the first outbound gives "[config, outbounds, 0]"; the empty path gives "[]".
std::string PathText(const KeyPath& path) {
  std::string text = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) text += ", ";
    text += SegmentText(path[i]);
  }
  text += ']';
  return text;
}

std::string DottedPath(const KeyPath& path) {
  std::string text;
  for (const auto& segment : path) {
    // Indexes are left out, so config, outbounds, 0, type becomes "config.outbounds.type" and all
    // elements of a list share one entry in the template and choice tables.
    if (const auto* name = std::get_if<std::string>(&segment)) {
      if (!text.empty()) text += '.';
      text += *name;
    }
  }
  return text;
}

JsonEditorModel::JsonEditorModel(QObject* parent)
    : JsonEditorModel(utils::Clock::System(), parent) {}

JsonEditorModel::JsonEditorModel(utils::Clock& clock, QObject* parent)
    : QAbstractListModel(parent), clock_(clock) {
  initially_open_keys_ = {QStringLiteral("outbounds"), QStringLiteral("endpoints")};
  change_timer_ = std::make_unique<utils::CallbackDebouncer>(change_delay_, clock_);
  search_timer_ = std::make_unique<utils::CallbackDebouncer>(search_delay_, clock_);
  // The open set has to exist before the rows, because `AddRows` consults it.
  ResetExpanded();
  Rebuild();
}

JsonEditorModel::~JsonEditorModel() = default;

void JsonEditorModel::setInitialText(const QString& text) {
  // The first call counts, whatever it brings: text that does not parse leaves the document as it
  // was, and later calls are ignored even then.
  if (initialised_) return;
  initialised_ = true;
  initial_text_ = text;
  const QByteArray bytes = text.toUtf8();
  auto decoded = DecodeStrict(std::string_view(bytes.constData(), bytes.size()));
  if (decoded.ok()) data_ = std::move(*decoded);
  emit initialTextChanged();
  Rebuild();
}

void JsonEditorModel::setInitiallyOpenKeys(const QVariantList& keys) {
  initially_open_keys_ = keys;
  ResetExpanded();
  emit initiallyOpenKeysChanged();
  Rebuild();
}

void JsonEditorModel::ResetExpanded() {
  expanded_.clear();
  const std::string root = std::string("[") + kRootName + "]";
  expanded_.insert(root);
  for (const QVariant& key : initially_open_keys_) {
    // A QString converts to a string list as well, so it is told apart by its type. A list names
    // one path and opens every container along it: ["route", "rules"] opens "[config, route]" and
    // "[config, route, rules]".
    const QStringList names = key.canConvert<QStringList>() && key.typeId() != QMetaType::QString
                                  ? key.toStringList()
                                  : QStringList{key.toString()};
    std::string text = root;
    for (const QString& name : names) {
      text = ChildPathText(text, name.toStdString());
      expanded_.insert(text);
    }
  }
}

void JsonEditorModel::setChangeDelay(int ms) {
  change_delay_ = std::chrono::milliseconds(ms);
  change_timer_ = std::make_unique<utils::CallbackDebouncer>(change_delay_, clock_);
  emit changeDelayChanged();
}

void JsonEditorModel::setSearchDelay(int ms) {
  search_delay_ = std::chrono::milliseconds(ms);
  search_timer_ = std::make_unique<utils::CallbackDebouncer>(search_delay_, clock_);
  emit searchDelayChanged();
}

void JsonEditorModel::setEditor(const QString& editor) {
  const bool text = editor == QStringLiteral("text");
  if (text) {
    text_ = QString::fromStdString(StringifyData(data_));
    emit textChanged();
  }
  if (text != text_editor_) {
    text_editor_ = text;
    emit editorChanged();
  }
}

void JsonEditorModel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  emit textChanged();
  ParseData();
}

void JsonEditorModel::format() {
  text_ = QString::fromStdString(StringifyData(data_));
  emit textChanged();
}

QString JsonEditorModel::copyData() const {
  const QString text = QString::fromStdString(CopyText(data_));
  // Without a GUI application there is no clipboard to fill, and the text is just returned.
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    gui->clipboard()->setText(text);
  }
  return text;
}

void JsonEditorModel::ParseData() {
  const QByteArray bytes = text_.toUtf8();
  // The bytes are captured by value, so the parse sees the text as of this call. A later edit
  // replaces the pending change, so within one delay only the last text is parsed.
  pending_change_ = [this, bytes] {
    auto decoded = DecodeStrict(std::string_view(bytes.constData(), bytes.size()));
    if (!decoded.ok()) {
      // The document and rows stay at the last text that parsed; the signal goes out on the change
      // from good to bad, not for each failed parse.
      if (!has_error_) {
        has_error_ = true;
        emit hasErrorChanged();
      }
      return;
    }
    data_ = std::move(*decoded);
    // The assignment replaced the nodes the rows pointed to, so the rebuild comes before the
    // change is reported to listeners that may read the model.
    Rebuild();
    EmitChange(data_);
    if (has_error_) {
      has_error_ = false;
      emit hasErrorChanged();
    }
  };
  change_timer_->Call([this] { flush(); });
}

void JsonEditorModel::CallOnChanged() {
  // The document is read when the delay ends, so several row edits give one report of the final
  // state. The slot is shared with `ParseData`: a row edit drops a text parse still waiting.
  pending_change_ = [this] { EmitChange(data_); };
  change_timer_->Call([this] { flush(); });
}

void JsonEditorModel::flush() {
  change_timer_->Cancel();
  // The change is taken out before it runs, so one scheduled by a listener meanwhile is kept. A
  // moved-from function has an unspecified state, hence the explicit null.
  auto change = std::move(pending_change_);
  pending_change_ = nullptr;
  if (change) change();
}

void JsonEditorModel::EmitChange(const Json& document) {
  // A listener may edit the model while it is called, and `document` is `data_` itself; the copy
  // keeps the signal's text equal to what the listener got.
  const Json copy = document;
  if (on_data_changed_) on_data_changed_(copy);
  // In this mode `dump` writes U+FFFD for invalid UTF-8 instead of throwing.
  emit documentChanged(
      QString::fromStdString(copy.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

// Rows.

void JsonEditorModel::Rebuild() {
  beginResetModel();
  rows_.clear();
  max_indent_ = 0;
  KeyPath path{std::string(kRootName)};
  AddRows(data_, -1, std::string(kRootName), 0, path);
  endResetModel();
  emit countChanged();
}

void JsonEditorModel::AddRows(Json& node, int parent, Segment segment, int depth,
                              KeyPath& path) {
  // Only the root uses `path`; below it the text grows from the parent's row, which is already in
  // `rows_`.
  std::string path_text = parent < 0 ? PathText(path)
                                     : ChildPathText(rows_[parent].path_text, SegmentText(segment));
  const bool open = node.is_structured() && expanded_.contains(path_text);
  // Parents come before their children, in document order. With the root and "a" open, {"a": {"b":
  // 1}} gives config, a and b at depths 0, 1 and 2, and a largest indent of 18 * 3 = 54.
  rows_.push_back({&node, parent, std::move(segment), depth, std::move(path_text)});
  max_indent_ = std::max(max_indent_, kIndentStep * (depth + 1));
  if (!open) return;
  // Children get the parent's index, not a reference, because `push_back` may move the rows.
  const int self = static_cast<int>(rows_.size()) - 1;
  if (node.is_object()) {
    for (auto& [name, member] : node.items()) {
      AddRows(member, self, name, depth + 1, path);
    }
  } else {
    for (std::size_t i = 0; i < node.size(); ++i) AddRows(node[i], self, i, depth + 1, path);
  }
}

KeyPath JsonEditorModel::KeyPathOf(int row) const {
  KeyPath path;
  // Climbs until the root's parent, -1, is no valid row, which leaves the segments in reverse. An
  // invalid row gives an empty path.
  for (int at = row; ValidRow(at); at = rows_[at].parent) path.push_back(rows_[at].segment);
  std::reverse(path.begin(), path.end());
  return path;
}

Json* JsonEditorModel::ParentValue(int row) {
  if (rows_[row].parent >= 0) return rows_[rows_[row].parent].node;
  // The root has no container in the document, so it gets one holding a copy. What is stored or
  // erased through it does not reach `data_`, so the root cannot be renamed, replaced or deleted
  // this way.
  root_holder_ = Json::object();
  root_holder_[kRootName] = data_;
  return &root_holder_;
}

int JsonEditorModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QHash<int, QByteArray> JsonEditorModel::roleNames() const {
  return {{kKeyNameRole, "keyName"},         {kIsIndexRole, "isIndex"},
          {kKindRole, "kind"},               {kIndentRole, "indent"},
          {kExpandedRole, "expanded"},       {kSummaryRole, "summary"},
          {kValueTextRole, "valueText"},     {kValueKindRole, "valueKind"},
          {kBoolValueRole, "boolValue"},     {kValuePathRole, "valuePath"},
          {kHighlightedRole, "highlighted"}, {kChoicesRole, "choices"},
          {kChoiceHintRole, "choiceHint"},   {kPathTextRole, "pathText"},
          {kNewKeyRole, "newKey"}};
}

QVariant JsonEditorModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || !ValidRow(index.row())) return {};
  const Row& row = rows_[index.row()];
  const Json& node = *row.node;
  const bool open = node.is_structured() && expanded_.contains(row.path_text);
  switch (role) {
    case kKeyNameRole:
      return QString::fromStdString(SegmentText(row.segment));
    case kIsIndexRole:
      return std::holds_alternative<std::size_t>(row.segment);
    case kKindRole:
      return QString::fromLatin1(KindOf(node));
    case kIndentRole:
      return kIndentStep * (row.depth + 1);
    case kExpandedRole:
      return open;
    case kSummaryRole: {
      if (node.is_array()) return QStringLiteral("[%1]").arg(node.size());
      if (!node.is_object() || open) return QString();
      QString summary = QStringLiteral("{");
      if (node.contains("type")) summary += QString::fromStdString(TextForm(node["type"]));
      if (node.contains("tag")) {
        summary += QStringLiteral(" [") + QString::fromStdString(TextForm(node["tag"])) + "]";
      } else {
        summary += QStringLiteral(" [") + QString::fromStdString(OneLineText(node)).left(20) +
                   QStringLiteral("...]");
      }
      return summary + QStringLiteral("}");
    }
    case kValueTextRole:
      return node.is_structured() ? QString() : QString::fromStdString(TextForm(node));
    case kValueKindRole:
      return QString::fromLatin1(ValueKindOf(node));
    case kBoolValueRole:
      return node.is_boolean() && node.get<bool>();
    case kValuePathRole:
      return QString::fromStdString(DottedPath(KeyPathOf(index.row())));
    case kHighlightedRole:
      // The test is on the name alone, so a hit on one "tag" highlights every visible "tag" row.
      return matched_keys_.contains(SegmentText(row.segment));
    case kChoicesRole:
    case kChoiceHintRole: {
      if (node.is_structured()) return role == kChoicesRole ? QVariant(QStringList()) : QString();
      const std::string dotted = DottedPath(KeyPathOf(index.row()));
      const Json& table = JsonEditorTemplates::Get().value_choices();
      QStringList choices;
      if (table.contains(dotted)) {
        for (const auto& choice : table[dotted]) {
          choices.append(QString::fromStdString(choice.get<std::string>()));
        }
      }
      if (role == kChoicesRole) return choices;
      if (choices.isEmpty() || choices.contains(QString::fromStdString(TextForm(node)))) {
        return QString();
      }
      return QStringLiteral("Select ") +
             QString::fromStdString(dotted).remove(QStringLiteral("config.outbounds"));
    }
    case kPathTextRole:
      return QString::fromStdString(row.path_text);
    case kNewKeyRole:
      return SegmentText(row.segment) == kNewKey || (node.is_string() && node == kNewKey);
    default:
      return {};
  }
}

// Row operations.

void JsonEditorModel::toggle(int row) {
  if (!ValidRow(row) || !rows_[row].node->is_structured()) return;
  // The state is kept by path, so containers open inside a closed one are remembered and come back
  // when it opens again.
  const std::string& text = rows_[row].path_text;
  if (expanded_.contains(text)) {
    expanded_.erase(text);
  } else {
    expanded_.insert(text);
  }
  Rebuild();
}

void JsonEditorModel::commitValueText(int row, const QString& text) {
  if (!ValidRow(row)) return;
  const std::string input = text.toStdString();
  // Assigning to an existing member or element keeps its address, so the row's pointer still holds
  // and the one row is refreshed without a rebuild.
  StoreUnder(*ParentValue(row), rows_[row].segment, ReadValueInput(Trim(input)));
  CallOnChanged();
  emit dataChanged(index(row), index(row));
}

void JsonEditorModel::commitBool(int row, bool value) {
  if (!ValidRow(row)) return;
  StoreUnder(*ParentValue(row), rows_[row].segment, value);
  CallOnChanged();
  emit dataChanged(index(row), index(row));
}

void JsonEditorModel::commitChoice(int row, const QString& choice) {
  if (!ValidRow(row)) return;
  // The choice is stored as a string without `ReadValueInput`, so one that looks like a number
  // stays text.
  StoreUnder(*ParentValue(row), rows_[row].segment, choice.toStdString());
  CallOnChanged();
  emit dataChanged(index(row), index(row));
}

void JsonEditorModel::commitKey(int row, const QString& text) {
  if (!ValidRow(row)) return;
  const auto* old_name = std::get_if<std::string>(&rows_[row].segment);
  Json* parent = ParentValue(row);
  if (old_name != nullptr && parent->is_object() && parent->contains(*old_name)) {
    const std::string input = text.toStdString();
    const std::string name(Trim(input));
    // The value is taken out and the old name erased before the new name is written; in the other
    // order, a rename to the same name would lose the member.
    Json value = std::move((*parent)[*old_name]);
    parent->erase(*old_name);
    (*parent)[name] = std::move(value);
  }
  CallOnChanged();
  // The path changes with the name, so an open member shows closed unless its new path is in
  // `expanded_`.
  Rebuild();
}

QVariantList JsonEditorModel::menuEntries(int row) const {
  QVariantList entries;
  if (!ValidRow(row)) return entries;
  const Json& node = *rows_[row].node;
  const std::string dotted = DottedPath(KeyPathOf(row));
  const bool top_list = IsTopLevelList(node, dotted);
  const auto& templates = JsonEditorTemplates::Get();
  // The root offers neither inserts nor deletion, which leaves just the separator; a scalar gets
  // the separator and Delete.
  if (dotted != kRootName) {
    if (node.is_object()) entries.append(Entry("label", QStringLiteral("Insert")));
    if (node.is_array()) entries.append(Entry("label", QStringLiteral("Append")));
    if (node.is_structured()) {
      if (top_list) {
        for (const auto& [name, outbound] : templates.outbound_templates().items()) {
          const QString text = QString::fromStdString(name);
          entries.append(Entry("entry", text, text));
        }
        entries.append(Entry("separator"));
      } else if (node.is_object()) {
        for (const auto& [path, parts] : templates.path_templates().items()) {
          if (path != dotted) continue;
          for (const auto& [name, part] : parts.items()) {
            entries.append(Entry("entry", QString::fromStdString(name),
                                 QString::fromStdString(path + kTemplateSeparator + name)));
          }
          entries.append(Entry("separator"));
        }
      }
      if (!top_list) {
        entries.append(Entry("entry", QStringLiteral("String"), QStringLiteral("string")));
        entries.append(Entry("entry", QStringLiteral("Number"), QStringLiteral("num")));
        entries.append(Entry("entry", QStringLiteral("Boolean"), QStringLiteral("bool")));
        entries.append(Entry("entry", QStringLiteral("object"), QStringLiteral("map")));
        entries.append(Entry("entry", QStringLiteral("List"), QStringLiteral("list")));
      }
    }
  }
  entries.append(Entry("separator"));
  if (dotted != kRootName && !top_list) {
    entries.append(Entry("entry", QStringLiteral("Delete"), QStringLiteral("delete")));
  }
  return entries;
}

void JsonEditorModel::select(int row, const QString& choice) {
  if (!ValidRow(row)) return;
  Json& node = *rows_[row].node;
  const std::string value = choice.toStdString();
  const auto& templates = JsonEditorTemplates::Get();
  // The tests below run in order: a template named like one of the later words, such as "list",
  // would win over it, while "delete" and "map" come before the templates.
  const auto separator = value.find(kTemplateSeparator);
  if (value == "delete") {
    Json* parent = ParentValue(row);
    const Segment& segment = rows_[row].segment;
    if (const auto* name = std::get_if<std::string>(&segment)) {
      if (parent->is_object()) parent->erase(*name);
    } else if (parent->is_array() && std::get<std::size_t>(segment) < parent->size()) {
      parent->erase(std::get<std::size_t>(segment));
    }
  } else if (value == "map") {
    AddNew(node, Json::object());
  } else if (separator != std::string::npos &&
             templates.path_templates().contains(value.substr(0, separator))) {
    const Json& parts = templates.path_templates()[value.substr(0, separator)];
    const std::string name = value.substr(separator + std::char_traits<char>::length(kTemplateSeparator));
    if (node.is_object() && parts.contains(name)) {
      for (const auto& [member, part] : parts[name].items()) node[member] = part;
    }
  } else if (templates.outbound_templates().contains(value)) {
    // Appending can move all elements of the array, so row pointers into it may be stale until the
    // rebuild below.
    if (node.is_array()) node.push_back(templates.outbound_templates()[value]);
  } else if (value == "list") {
    AddNew(node, Json::array());
  } else if (value == "string") {
    AddNew(node, "");
  } else if (value == "bool") {
    AddNew(node, false);
  } else if (value == "num") {
    AddNew(node, 0);
  }
  CallOnChanged();
  Rebuild();
}

void JsonEditorModel::expandAll() {
  ExpandAllUnder(data_, std::string("[") + kRootName + "]", expanded_);
  if (!data_.is_structured()) expanded_.insert(std::string("[") + kRootName + "]");
  Rebuild();
}

void JsonEditorModel::collapseAll() {
  // The root's own path goes too, so a single row remains.
  expanded_.clear();
  Rebuild();
}

// Search.

void JsonEditorModel::search(const QString& text) {
  const std::string needle = text.toStdString();
  search_timer_->Call([this, needle] { RunSearch(needle); });
}

void JsonEditorModel::RunSearch(const std::string& raw) {
  matched_keys_.clear();
  search_results_.clear();
  current_result_.reset();
  if (raw.empty()) {
    // No count means that no search is active; a search without hits has a count of 0.
    result_count_.reset();
    Rebuild();
    emit searchChanged();
    return;
  }
  const std::string needle = Lower(raw);
  std::size_t found = 0;
  KeyPath path{std::string(kRootName)};
  // Walks objects and arrays below `node`, whose key path is `path`.
  std::function<void(const Json&)> walk = [&](const Json& node) {
    if (node.is_object()) {
      for (const auto& [name, member] : node.items()) {
        path.emplace_back(name);
        // One member counts once, by its name or its string value. Searching "PROXY" in {"tag":
        // "proxy", "list": ["proxy"]} finds one hit: strings directly in an array are not
        // compared.
        const bool match = Lower(name).find(needle) != std::string::npos ||
                           (member.is_string() &&
                            Lower(member.get_ref<const std::string&>()).find(needle) !=
                                std::string::npos);
        if (match) {
          ++found;
          matched_keys_.insert(name);
          search_results_.push_back(path);
        }
        if (member.is_structured()) walk(member);
        path.pop_back();
      }
    } else if (node.is_array()) {
      for (std::size_t i = 0; i < node.size(); ++i) {
        if (!node[i].is_structured()) continue;
        path.emplace_back(i);
        walk(node[i]);
        path.pop_back();
      }
    }
  };
  walk(data_);
  result_count_ = found;
  Rebuild();
  if (!search_results_.empty()) {
    current_result_ = 0;
    ScrollTo(0);
  }
  emit searchChanged();
}

void JsonEditorModel::next() {
  if (matched_keys_.empty()) return;
  // `search_results_` and `matched_keys_` are filled together, so past the check above there is at
  // least one result; the last wraps to the first.
  if (!current_result_ || *current_result_ + 1 >= search_results_.size()) {
    current_result_ = 0;
  } else {
    ++*current_result_;
  }
  ScrollTo(*current_result_);
  emit searchChanged();
}

void JsonEditorModel::previous() {
  if (matched_keys_.empty()) return;
  if (!current_result_ || *current_result_ == 0) {
    current_result_ = search_results_.size() - 1;
  } else {
    --*current_result_;
  }
  ScrollTo(*current_result_);
  emit searchChanged();
}

void JsonEditorModel::ScrollTo(std::size_t result) {
  if (result >= search_results_.size()) return;
  const KeyPath& target = search_results_[result];
  bool added = false;
  // A result has at least the root and a member name, so the prefix is not empty. Its containers
  // are opened from the inside out, but the hit itself stays as it is.
  KeyPath prefix(target.begin(), target.end() - 1);
  while (!prefix.empty()) {
    added |= expanded_.insert(PathText(prefix)).second;
    prefix.pop_back();
  }
  if (added) Rebuild();
  // Three rows are taken off so that the hit is not at the very top. The first member of the root
  // has offset 2, which gives minus one row height, so a receiver must allow for negative
  // positions.
  emit scrollRequested(static_cast<qreal>(GetOffset(target)) * kRowHeight - 3 * kRowHeight);
}

std::size_t JsonEditorModel::GetOffset(const KeyPath& target) const {
  // Counts visible rows in the order of `AddRows`, the root being 1. In {"a": {"b": 1}, "c": 2}
  // with "a" open, the target "c" gives 4. `ScrollTo` opens the ancestors first, because a target
  // inside a closed container is not found and gives the count of all rows.
  std::size_t count = 1;
  if (target.empty()) return count;
  const std::string target_text = PathText(target);
  const std::string target_name = SegmentText(target.back());
  bool found = false;
  std::function<void(const Json&, const std::string&)> calculate =
      [&](const Json& node, const std::string& path_text) {
        if (node.is_object()) {
          for (const auto& [name, member] : node.items()) {
            // The flag ends the loops at every level of the recursion; without it the outer ones
            // would go on counting after a hit further in.
            if (found) return;
            ++count;
            const std::string member_text = ChildPathText(path_text, name);
            if (name == target_name && member_text == target_text) {
              found = true;
              return;
            }
            if (member.is_structured() && expanded_.contains(member_text)) {
              calculate(member, member_text);
            }
          }
        } else if (node.is_array()) {
          for (std::size_t i = 0; i < node.size() && !found; ++i) {
            // Elements are counted but not compared, as a search result ends in a member name.
            ++count;
            const std::string element_text = ChildPathText(path_text, std::to_string(i));
            if (node[i].is_structured() && expanded_.contains(element_text)) {
              calculate(node[i], element_text);
            }
          }
        }
      };
  calculate(data_, std::string("[") + kRootName + "]");
  return count;
}

}  // namespace app::features::profile::details::json_editor
