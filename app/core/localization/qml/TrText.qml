import QtQuick
import QuarnVPN.Localization

// A text of the tree, or one with outside data in it (profile names, regions): always plain,
// so a text that looks like markup is shown as written and never fetches anything.
Text {
    textFormat: Text.PlainText
    font.family: Tr.fontFamily
}
