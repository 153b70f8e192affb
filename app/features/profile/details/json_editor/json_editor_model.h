#pragma once

// `JsonEditorModel`: the state of the JSON editor over one document. The document is held decoded
// (member order kept, integers and reals apart) and is changed in place by every edit; the tree
// editor shows it as a flat list of rows, one per visible node, rebuilt from the document and the
// set of open nodes (keyed by path text, so the open state survives rebuilds and follows array
// positions). Tree edits and text edits reach the owner, decoded, one change delay after the last
// edit; `flush` hands a pending change over at once.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "app/features/profile/details/json_editor/json_text.h"
#include "app/utils/clock.h"
#include "app/utils/rate_limit.h"

namespace app::features::profile::details::json_editor {

// One segment of a key path: a member name or an array position.
using Segment = std::variant<std::string, std::size_t>;
using KeyPath = std::vector<Segment>;

// "[config, outbounds, 0, tls]": the identity of a node among the open ones.
std::string PathText(const KeyPath& path);
// "config.outbounds.tls": the names only, positions left out.
std::string DottedPath(const KeyPath& path);

class JsonEditorModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(QString initialText READ initialText WRITE setInitialText NOTIFY initialTextChanged)
  Q_PROPERTY(QVariantList initiallyOpenKeys READ initiallyOpenKeys WRITE setInitiallyOpenKeys
                 NOTIFY initiallyOpenKeysChanged)
  Q_PROPERTY(int changeDelay READ changeDelay WRITE setChangeDelay NOTIFY changeDelayChanged)
  Q_PROPERTY(int searchDelay READ searchDelay WRITE setSearchDelay NOTIFY searchDelayChanged)
  Q_PROPERTY(QString editor READ editor WRITE setEditor NOTIFY editorChanged)
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(bool hasError READ hasError NOTIFY hasErrorChanged)
  Q_PROPERTY(int resultCount READ resultCount NOTIFY searchChanged)
  Q_PROPERTY(int currentResult READ currentResult NOTIFY searchChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(int maxIndent READ maxIndent NOTIFY countChanged)

 public:
  static constexpr int kRowHeight = 30;

  enum Role {
    kKeyNameRole = Qt::UserRole + 1,  // the member name, or the position's text
    kIsIndexRole,                     // an element of an array (fixed position label)
    kKindRole,                        // "object", "array" or "scalar"
    kIndentRole,                      // pixels: 18 for the root, 18 more a level
    kExpandedRole,
    kSummaryRole,      // getChildSummary for objects, "[n]" for arrays
    kValueTextRole,    // the scalar's text form
    kValueKindRole,    // "string", "integer", "real", "bool" or "null"
    kBoolValueRole,
    kValuePathRole,    // the dotted path of the node
    kHighlightedRole,  // the name (or position) is among the last search's names
    kChoicesRole,      // the value's choice list, empty without one
    kChoiceHintRole,   // "Select ..." for a value that is not among its choices
    kPathTextRole,
    kNewKeyRole,  // the name or value is the placeholder of a just-added member
  };
  Q_ENUM(Role)

  explicit JsonEditorModel(QObject* parent = nullptr);
  JsonEditorModel(utils::Clock& clock, QObject* parent);
  ~JsonEditorModel() override;

  // C++ owners receive each change here, as a decoded document.
  void SetOnDataChanged(std::function<void(const Json&)> on_changed) {
    on_data_changed_ = std::move(on_changed);
  }
  const Json& document() const { return data_; }
  const std::vector<KeyPath>& search_results() const { return search_results_; }
  bool IsOpen(const KeyPath& path) const { return expanded_.contains(PathText(path)); }
  KeyPath KeyPathOf(int row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString initialText() const { return initial_text_; }
  // Decodes the document the first time; a later text is not taken over.
  void setInitialText(const QString& text);
  QVariantList initiallyOpenKeys() const { return initially_open_keys_; }
  void setInitiallyOpenKeys(const QVariantList& keys);
  int changeDelay() const { return static_cast<int>(change_delay_.count()); }
  void setChangeDelay(int ms);
  int searchDelay() const { return static_cast<int>(search_delay_.count()); }
  void setSearchDelay(int ms);
  QString editor() const { return text_editor_ ? QStringLiteral("text") : QStringLiteral("tree"); }
  // "text" first lays the document out as the text editor's text.
  void setEditor(const QString& editor);
  QString text() const { return text_; }
  // A change of the text editor's text: decoded one change delay after the last change.
  void setText(const QString& text);
  bool hasError() const { return has_error_; }
  int resultCount() const { return result_count_ ? static_cast<int>(*result_count_) : -1; }
  int currentResult() const { return current_result_ ? static_cast<int>(*current_result_) : -1; }
  int count() const { return static_cast<int>(rows_.size()); }
  int maxIndent() const { return max_indent_; }

  // Row operations (by row number).
  Q_INVOKABLE void toggle(int row);
  // A value field left editing: the trimmed text by the value input rule.
  Q_INVOKABLE void commitValueText(int row, const QString& text);
  Q_INVOKABLE void commitBool(int row, bool value);
  // A choice of a value's drop-down list: stored as text.
  Q_INVOKABLE void commitChoice(int row, const QString& choice);
  // A name field left editing: the trimmed text is the new name.
  Q_INVOKABLE void commitKey(int row, const QString& text);
  // The node menu: entries {kind: "label" | "entry" | "separator", text, value}.
  Q_INVOKABLE QVariantList menuEntries(int row) const;
  Q_INVOKABLE void select(int row, const QString& value);

  Q_INVOKABLE void expandAll();
  Q_INVOKABLE void collapseAll();
  // The search box changed: searched one search delay later.
  Q_INVOKABLE void search(const QString& text);
  // The search box's arrows.
  Q_INVOKABLE void next();
  Q_INVOKABLE void previous();
  // Replaces the text editor's text by the layout of the last document that decoded.
  Q_INVOKABLE void format();
  // Puts the document on the clipboard, JSON indented by one blank; returns the text.
  Q_INVOKABLE QString copyData() const;
  // Hands a pending change (tree edit or text decode) over now; the owner's Save calls it first.
  Q_INVOKABLE void flush();

  // The row number (from 1, the root being 1) of the member at `target`, counting open rows.
  std::size_t GetOffset(const KeyPath& target) const;

 signals:
  void initialTextChanged();
  void initiallyOpenKeysChanged();
  void changeDelayChanged();
  void searchDelayChanged();
  void editorChanged();
  void textChanged();
  void hasErrorChanged();
  void searchChanged();
  void countChanged();
  // A change for the owner: the document, compact JSON.
  void documentChanged(const QString& json);
  // The tree should scroll to `y` (not yet held within the scrollable range).
  void scrollRequested(qreal y);

 private:
  struct Row {
    Json* node;
    int parent;  // row of the holding object or array; -1 for the root
    Segment segment;
    int depth;
    std::string path_text;
  };

  void Rebuild();
  void AddRows(Json& node, int parent, Segment segment, int depth, KeyPath& path);
  Json* ParentValue(int row);
  void CallOnChanged();
  void ParseData();
  void RunSearch(const std::string& needle);
  void ScrollTo(std::size_t result);
  void ResetExpanded();
  void EmitChange(const Json& document);
  bool ValidRow(int row) const { return row >= 0 && static_cast<std::size_t>(row) < rows_.size(); }

  utils::Clock& clock_;
  Json data_ = Json::object();
  Json root_holder_;  // the one-member object "config" the root's edits go to
  QString initial_text_;
  bool initialised_ = false;
  QVariantList initially_open_keys_;
  std::chrono::milliseconds change_delay_{500};
  std::chrono::milliseconds search_delay_{500};
  bool text_editor_ = false;
  QString text_;
  bool has_error_ = false;
  std::unordered_set<std::string> expanded_;
  std::unordered_set<std::string> matched_keys_;
  std::vector<KeyPath> search_results_;
  std::optional<std::size_t> current_result_;
  std::optional<std::size_t> result_count_;
  std::vector<Row> rows_;
  int max_indent_ = 0;
  std::function<void(const Json&)> on_data_changed_;
  std::unique_ptr<utils::CallbackDebouncer> change_timer_;
  std::function<void()> pending_change_;
  std::unique_ptr<utils::CallbackDebouncer> search_timer_;
};

}  // namespace app::features::profile::details::json_editor
