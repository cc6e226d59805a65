import { View } from 'react-native-web';
import { spacing } from '../../theme/tokens.js';
import { Button, Field, Notice, useShellTexts } from '../common.jsx';

// Shown where the bridge has no commands for a tab.
export function Unavailable() {
  const t = useShellTexts();
  return <Notice testID="extensions-unavailable">{t('extensions.unavailable')}</Notice>;
}

// A text field (`field`: the properties of a Field) with the button that submits it in
// one line, then any further controls. While `busy` the button is disabled and says
// `busyLabel`.
export function SubmitField({ buttonTestID, label, busyLabel, busy, children, ...field }) {
  return (
    <View style={{ flexDirection: 'row', gap: spacing[2] }}>
      <Field {...field} />
      <Button
        kind="primary"
        testID={buttonTestID}
        disabled={busy}
        label={busy ? busyLabel : label}
        onPress={field.onSubmit}
      />
      {children}
    </View>
  );
}
