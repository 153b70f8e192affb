import QtQuick
import QtQuick.Controls
import QuarnVPN.Common

// A dense text input whose direction follows its current text (the default while empty).
// `validator` is a function of the text giving an error text or "" and is only called when
// asked (`validate()`), never while typing.
TextField {
    id: field

    property string label
    property string hint
    property var validator: null
    property int maxLines: 1
    property bool autocorrect: true
    property string errorText
    readonly property int textDirection: text.length === 0 ? Qt.LeftToRight : TextDirection.of(text)

    signal edited(string text)

    placeholderText: hint.length > 0 ? hint : label
    topPadding: 6
    bottomPadding: 6
    horizontalAlignment: textDirection === Qt.RightToLeft ? TextInput.AlignRight : TextInput.AlignLeft
    inputMethodHints: (autocorrect ? Qt.ImhNone : Qt.ImhNoPredictiveText) | Qt.ImhNoAutoUppercase
    EnterKey.type: Qt.EnterKeyNext

    onTextEdited: edited(text)

    function validate() {
        errorText = validator ? (validator(text) || "") : ""
        return errorText.length === 0
    }
}
