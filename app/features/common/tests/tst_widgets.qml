import QtQuick
import QtTest
import QuarnVPN.Common

TestCase {
    id: testCase
    name: "SharedPieces"
    when: windowShown
    width: 400
    height: 300

    Component { id: animatedText; AnimatedText { text: "first" } }
    Component { id: versionLabel; AppVersionLabel {} }
    Component { id: field; CustomTextFormField {} }
    Component { id: scrollText; CustomTextScroll { width: 40; text: "a text much longer than forty pixels" } }
    Component {
        id: spaced
        SpacedColumn {
            Rectangle { width: 10; height: 10 }
            Rectangle { width: 10; height: 10 }
            Rectangle { width: 10; height: 10 }
        }
    }
    Component { id: errorPlaceholder; SliverErrorBodyPlaceholder { errorText: "no connection" } }
    Component { id: shimmer; ShimmerSkeleton {} }

    // The test case itself is never visible, the window's content item is.
    function make(component, properties) {
        return createTemporaryObject(component, testCase.Window.window.contentItem, properties || {})
    }

    function test_animated_text_brings_in_each_new_text() {
        const item = make(animatedText)
        verify(!item.running)
        item.text = "second"
        verify(item.running)
        tryVerify(() => !item.running, 10000)
    }

    function test_version_label_data() {
        return [
            { tag: "version", version: "1.2.3", visible: true },
            { tag: "dev", version: "1.2.3 dev", visible: true },
            { tag: "blank", version: "  ", visible: false },
            { tag: "empty", version: "", visible: false },
        ]
    }

    function test_version_label(data) {
        const item = make(versionLabel, { presentVersion: data.version })
        compare(item.visible, data.visible)
        compare(item.Accessible.name, "Version")
    }

    function test_version_label_follows_the_app_info() {
        const item = make(versionLabel)
        compare(item.presentVersion, AppInfo.presentVersion)
        verify(!item.visible)  // nothing is published in this test
    }

    function test_field_direction_data() {
        return [
            { tag: "empty", text: "", direction: Qt.LeftToRight, align: TextInput.AlignLeft },
            { tag: "persian", text: "سلام دنیا VPN", direction: Qt.RightToLeft, align: TextInput.AlignRight },
            { tag: "latin", text: "hello", direction: Qt.LeftToRight, align: TextInput.AlignLeft },
        ]
    }

    function test_field_direction(data) {
        const item = make(field, { text: data.text })
        compare(item.textDirection, data.direction)
        compare(item.horizontalAlignment, data.align)
    }

    function test_field_validates_only_when_asked() {
        let calls = 0
        const item = make(field, {
            validator: (text) => { calls++; return text.length < 3 ? "too short" : "" }
        })
        item.text = "ab"
        compare(calls, 0)
        verify(!item.validate())
        compare(item.errorText, "too short")
        item.text = "abc"
        verify(item.validate())
    }

    function test_scroll_text_moves_only_when_it_does_not_fit() {
        const item = make(scrollText)
        verify(item.overflow > 0)
        verify(item.scrolling)
        item.width = 2000
        verify(!item.scrolling)
    }

    function test_spaced_column_puts_two_pixels_between_items() {
        const item = make(spaced)
        compare(item.spacing, 2)
        compare(item.height, 34)
    }

    function test_error_placeholder_shows_its_text() {
        const item = make(errorPlaceholder)
        const text = findChild(item, "errorText")
        compare(text.text, "no connection")
    }

    function test_shimmer_runs_while_visible() {
        const item = make(shimmer)
        verify(item.shimmering)
        item.visible = false
        verify(!item.shimmering)
    }

    function test_helpers_data() {
        return [
            { tag: "size", got: Formatters.size(1126), expected: "1.1KiB" },
            { tag: "speed", got: Formatters.speed(1536), expected: "1.5KiB/s" },
            { tag: "sizeOf", got: Formatters.sizeOf(0, 10737418240), expected: "0GiB / 10GiB" },
            { tag: "negative", got: Formatters.size(-5), expected: "0B" },
            { tag: "rtl", got: TextDirection.isRightToLeft("مرحبا hello"), expected: true },
            { tag: "digits", got: TextDirection.isRightToLeft("123"), expected: false },
        ]
    }

    function test_helpers(data) {
        compare(data.got, data.expected)
    }
}
