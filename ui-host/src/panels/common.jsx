// Pieces shared by the three management panels.
import { useEffect, useRef } from 'react';
import { Pressable, ScrollView, Text, TextInput, View } from 'react-native-web';
import { useTranslation } from 'react-i18next';
import { NAMESPACE } from '../i18n/texts.js';
import { HEADER_HEIGHT } from '../app/Header.jsx';
import { color, radius, spacing, type } from '../theme/tokens.js';

// The shell's texts, from the shared text instance (the one published to extensions).
export function useShellTexts() {
  return useTranslation(NAMESPACE).t;
}

// The primitives library has no tooltip property; the DOM title is one.
export function useTitle(text) {
  const ref = useRef(null);
  useEffect(() => {
    if (!ref.current) return;
    if (text) ref.current.setAttribute('title', text);
    else ref.current.removeAttribute('title');
  }, [text]);
  return ref;
}

function NavItem({ label, selected, onPress, indent, testID }) {
  return (
    <Pressable
      role="tab"
      aria-selected={selected}
      testID={testID}
      onPress={onPress}
      style={({ hovered }) => ({
        paddingVertical: spacing[2],
        paddingStart: indent ? spacing[5] : spacing[3],
        paddingEnd: spacing[3],
        borderRadius: radius.small,
        alignItems: 'flex-start',
        backgroundColor: selected
          ? color('surface-selected')
          : hovered
            ? color('state-control-hover')
            : 'transparent',
      })}
    >
      <Text numberOfLines={1} style={[type.body, { color: selected ? color('fg-primary') : color('fg-muted') }]}>
        {label}
      </Text>
    </Pressable>
  );
}

export function SectionLabel({ children, style }) {
  return <Text style={[type.sectionLabel, { color: color('fg-muted') }, style]}>{children}</Text>;
}

// The frame of a panel: a sidebar with title, navigation (or other sidebar
// content) and close button, and a scrolling main area. `nav` entries:
// {key, label} or {label, heading}.
export function PanelFrame({
  title,
  nav = [],
  sidebar,
  footer,
  selected,
  onSelect,
  closeLabel,
  onClose,
  indent,
  testID,
  children,
}) {
  return (
    <View
      testID={testID}
      style={{
        position: 'fixed',
        top: HEADER_HEIGHT,
        left: 0,
        right: 0,
        bottom: 0,
        zIndex: 10,
        flexDirection: 'row',
        borderTopWidth: 1,
        borderTopColor: color('border-subtle'),
        backgroundColor: color('surface-canvas'),
      }}
    >
      <View
        style={{
          width: 160,
          flexShrink: 0,
          backgroundColor: color('surface-header'),
          borderEndWidth: 1,
          borderEndColor: color('border-subtle'),
          padding: spacing[3],
          gap: spacing[1],
        }}
      >
        <SectionLabel style={{ marginBottom: spacing[2] }}>{title}</SectionLabel>
        {nav.map((item, i) =>
          item.heading ? (
            <SectionLabel key={`h${i}`} style={{ marginTop: i === 0 ? 0 : spacing[3] }}>
              {item.label}
            </SectionLabel>
          ) : (
            <NavItem
              key={item.key}
              testID={`nav-${item.key}`}
              label={item.label}
              indent={indent}
              selected={item.key === selected}
              onPress={() => onSelect(item.key)}
            />
          ),
        )}
        {sidebar}
        <View style={{ flex: 1 }} />
        {footer}
        <Button kind="plain" label={closeLabel} onPress={onClose} testID="panel-close" />
      </View>
      <ScrollView style={{ flex: 1 }} contentContainerStyle={{ padding: spacing[5], gap: spacing[2] }}>
        {children}
      </ScrollView>
    </View>
  );
}

const BUTTON_KINDS = {
  primary: { border: 'accent-primary', text: 'accent-primary', weight: '700', small: false },
  danger: { border: 'state-danger', text: 'state-danger', weight: '400', small: true },
  plain: { border: 'border-subtle', text: 'fg-muted', weight: '400', small: false },
};

export function Button({ kind = 'plain', label, onPress, disabled, testID }) {
  const k = BUTTON_KINDS[kind];
  return (
    <Pressable
      role="button"
      testID={testID}
      disabled={disabled}
      aria-disabled={disabled ? true : undefined}
      onPress={onPress}
      style={({ hovered }) => ({
        paddingHorizontal: spacing[3],
        paddingVertical: spacing[1],
        borderRadius: radius.small,
        borderWidth: 1,
        borderColor: color(k.border),
        alignItems: 'center',
        justifyContent: 'center',
        opacity: disabled ? 0.6 : 1,
        backgroundColor: hovered && !disabled ? color('state-control-hover') : 'transparent',
      })}
    >
      <Text numberOfLines={1} style={[k.small ? type.small : type.body, { color: color(k.text), fontWeight: k.weight }]}>
        {label}
      </Text>
    </Pressable>
  );
}

// A 38 by 22 pill; the knob sits at the end when on.
export function Switch({ value, onValueChange, disabled, tooltip, testID }) {
  const ref = useTitle(tooltip);
  return (
    <Pressable
      ref={ref}
      role="switch"
      aria-checked={value ? 'true' : 'false'}
      aria-label={tooltip}
      aria-disabled={disabled ? true : undefined}
      disabled={disabled}
      testID={testID}
      onPress={() => onValueChange(!value)}
      style={{
        width: 38,
        height: 22,
        borderRadius: radius.full,
        padding: 3,
        justifyContent: 'center',
        backgroundColor: value ? color('accent-primary') : color('border-strong'),
        opacity: disabled ? 0.6 : 1,
        transitionProperty: 'background-color',
        transitionDuration: '120ms',
      }}
    >
      <View
        style={{
          width: 16,
          height: 16,
          borderRadius: radius.full,
          backgroundColor: color('fg-on-accent'),
          transform: [{ translateX: value ? 16 : 0 }],
          transitionProperty: 'transform',
          transitionDuration: '120ms',
        }}
      />
    </Pressable>
  );
}

export function Badge({ label, testID }) {
  return (
    <View
      testID={testID}
      style={{
        paddingHorizontal: spacing[2],
        paddingVertical: 2,
        borderRadius: radius.small,
        borderWidth: 1,
        borderColor: color('border-subtle'),
      }}
    >
      <Text style={[type.small, { color: color('fg-muted') }]}>{label}</Text>
    </View>
  );
}

// The elevated card a panel's rows sit on: a title over a smaller detail line at the
// start (each cut to one line with an ellipsis when `oneLine`), controls at the end.
function Card({ title, detail, problem, oneLine, gap, children, testID }) {
  const lines = oneLine ? 1 : undefined;
  // A name cut short is shown whole on hover; names in any script run in their own
  // direction, cut at their logical end.
  const titleRef = useTitle(oneLine && typeof title === 'string' ? title : '');
  return (
    <View
      testID={testID}
      style={{
        flexDirection: 'row',
        alignItems: 'center',
        gap,
        padding: spacing[3],
        borderRadius: radius.medium,
        backgroundColor: color('surface-elevated'),
      }}
    >
      <View style={{ flex: 1, minWidth: 0 }}>
        <Text
          ref={titleRef}
          numberOfLines={lines}
          dir="auto"
          style={[type.body, { color: color('fg-primary'), textAlign: 'start' }]}
        >
          {title}
        </Text>
        {detail ? (
          <Text numberOfLines={lines} style={[type.small, { color: color('fg-muted') }]}>
            {detail}
          </Text>
        ) : null}
        {problem ? (
          <Text testID="row-problem" style={[type.small, { color: color('state-danger') }]}>
            {problem}
          </Text>
        ) : null}
      </View>
      {children}
    </View>
  );
}

// A list entry: title and meta lines, each on one line, an optional problem
// line, and its controls.
export function Row({ title, meta, problem, children, testID }) {
  return (
    <Card testID={testID} title={title} detail={meta} problem={problem} oneLine gap={spacing[2]}>
      {children}
    </Card>
  );
}

export function ErrorText({ children, testID = 'panel-error' }) {
  if (!children) return null;
  return (
    <Text testID={testID} style={[type.body, { color: color('state-danger') }]}>
      {children}
    </Text>
  );
}

export function Notice({ children, testID = 'panel-notice' }) {
  if (!children) return null;
  return (
    <Text testID={testID} style={[type.body, { color: color('fg-muted') }]}>
      {children}
    </Text>
  );
}

export function Field({ value, onChangeText, placeholder, onSubmit, testID, style }) {
  return (
    <TextInput
      testID={testID}
      value={value}
      placeholder={placeholder}
      onChangeText={onChangeText}
      onSubmitEditing={onSubmit}
      placeholderTextColor="var(--quarn-color-fg-item-meta)"
      style={[
        type.body,
        {
          flex: 1,
          minWidth: 0,
          paddingHorizontal: spacing[3],
          paddingVertical: spacing[2],
          borderRadius: radius.small,
          borderWidth: 1,
          borderColor: color('border-subtle'),
          backgroundColor: color('surface-elevated'),
          color: color('fg-primary'),
        },
        style,
      ]}
    />
  );
}

// A choice between values, drawn as the platform's select element.
export function Choice({ value, options, onChange, testID, label }) {
  return (
    <select
      data-testid={testID}
      aria-label={label}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      style={{
        font: 'inherit',
        fontSize: type.body.fontSize,
        padding: '4px 8px',
        borderRadius: radius.small,
        border: `1px solid ${color('border-subtle')}`,
        background: color('surface-elevated'),
        color: color('fg-primary'),
      }}
    >
      {options.map((o) => (
        <option key={o.value} value={o.value} disabled={o.disabled} title={o.title}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

// A setting: its title and a hint that wrap, and the control that changes it.
export function SettingRow({ title, hint, children, testID }) {
  return (
    <Card testID={testID} title={title} detail={hint} gap={spacing[3]}>
      {children}
    </Card>
  );
}

// A question the user must answer before anything happens: a title, the explanation,
// an optional line shown as it is (a key fingerprint) and two buttons. It covers the
// panel while open; Escape and the cancel button decline.
export function ConfirmDialog({ title, message, detail, acceptLabel, cancelLabel, onAccept, onCancel, testID }) {
  useEffect(() => {
    const onKey = (e) => {
      if (e.key === 'Escape') onCancel();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onCancel]);
  return (
    <View
      style={{
        position: 'fixed',
        top: 0,
        left: 0,
        right: 0,
        bottom: 0,
        zIndex: 20,
        alignItems: 'center',
        justifyContent: 'center',
        backgroundColor: 'rgba(0, 0, 0, 0.45)',
      }}
    >
      <View
        role="alertdialog"
        aria-modal="true"
        aria-label={title}
        testID={testID}
        style={{
          maxWidth: 520,
          gap: spacing[3],
          padding: spacing[4],
          borderRadius: radius.medium,
          backgroundColor: color('surface-elevated'),
          borderWidth: 1,
          borderColor: color('border-subtle'),
        }}
      >
        <Text style={[type.body, { color: color('fg-primary'), fontWeight: '700' }]}>{title}</Text>
        <Text testID="confirm-message" style={[type.body, { color: color('fg-primary') }]}>
          {message}
        </Text>
        {detail ? (
          <Text testID="confirm-detail" selectable style={[type.body, { color: color('fg-primary'), fontFamily: 'monospace' }]}>
            {detail}
          </Text>
        ) : null}
        <View style={{ flexDirection: 'row', justifyContent: 'flex-end', gap: spacing[2] }}>
          <Button testID="confirm-cancel" label={cancelLabel} onPress={onCancel} />
          <Button kind="danger" testID="confirm-accept" label={acceptLabel} onPress={onAccept} />
        </View>
      </View>
    </View>
  );
}
