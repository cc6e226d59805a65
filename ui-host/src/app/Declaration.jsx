import { Component, isValidElement, memo } from 'react';
import { Text, View } from 'react-native-web';
import { color, spacing } from '../theme/tokens.js';

const EXOTIC = new Set([Symbol.for('react.memo'), Symbol.for('react.forward_ref'), Symbol.for('react.lazy')]);

// A declaration is rendered when it is a component; any other value is shown
// as its JSON text.
export function isComponent(value) {
  if (typeof value === 'function') return true;
  return value !== null && typeof value === 'object' && EXOTIC.has(value.$$typeof);
}

export function declarationText(value, indent) {
  try {
    const json = JSON.stringify(value, null, indent);
    if (json !== undefined) return json;
  } catch {
    // a value JSON cannot carry is shown as plain text
  }
  return String(value);
}

// Keeps one extension's failing view from blanking the host. A new `resetKey`
// (the declaration it wraps) clears a caught error: the new view gets its chance.
export class ExtensionBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { error: null, resetKey: props.resetKey };
  }

  static getDerivedStateFromProps(props, state) {
    if (props.resetKey !== state.resetKey) return { error: null, resetKey: props.resetKey };
    return null;
  }

  static getDerivedStateFromError(error) {
    return { error };
  }

  componentDidCatch(error) {
    if (this.props.onError) this.props.onError(error);
  }

  render() {
    if (this.state.error) {
      return (
        <Text style={{ color: color('state-danger'), fontFamily: 'monospace', fontSize: 11 }}>
          {`⚠ ${this.state.error?.message ?? String(this.state.error)}`}
        </Text>
      );
    }
    return this.props.children;
  }
}

const mutedMono = { color: color('fg-muted'), fontFamily: 'monospace' };

// variant "page": a home or settings page; "inline": a header slot.
// Memoised: an extension's view re-renders only when its declaration changes.
export const Declaration = memo(function Declaration({ value, variant, onError }) {
  if (value === null || value === undefined) return null;
  if (isComponent(value) || isValidElement(value)) {
    const Declared = value;
    return (
      <ExtensionBoundary onError={onError} resetKey={value}>
        {isValidElement(value) ? value : <Declared />}
      </ExtensionBoundary>
    );
  }
  if (variant === 'inline') {
    return (
      <Text numberOfLines={1} style={[mutedMono, { fontSize: 11 }]}>
        {declarationText(value)}
      </Text>
    );
  }
  return (
    <View style={{ margin: spacing[5] }}>
      <Text style={[mutedMono, { whiteSpace: 'pre-wrap' }]}>{declarationText(value, 2)}</Text>
    </View>
  );
});
