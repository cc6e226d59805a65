// The page module of __EID__: a home page with one button__NATIVE_COMMENT__.
import { useState } from 'react';
import { Pressable, Text, View } from 'react-native-web';

const EID = '__EID__';
const color = (token) => `var(--quarn-color-${token})`;

/** @type {import('../types/quarn').ExtensionContext | null} */
let context = null;

// What a press does; kept apart from the view so tests can call it.
export async function greet() {
  if (!context) throw new Error('not configured');
__GREET_BODY__
  await context.getCapability('quarn.shell.storage').write(EID, 'last.txt', text);
  context.bus.publish(`${EID}.greeted`, { text });
  return text;
}

function Home() {
  const [text, setText] = useState('');
  return (
    <View style={{ padding: 24, gap: 12 }}>
      <Pressable role="button" onPress={() => greet().then(setText)}>
        <Text style={{ color: color('accent-primary') }}>Greet</Text>
      </Pressable>
      <Text style={{ color: color('fg-primary') }}>{text}</Text>
    </View>
  );
}

/** @type {import('../types/quarn').Extension} */
export default {
  configure(ctx) {
    context = ctx;
  },
  run(ctx) {
    ctx.setHomePage(Home);
    ctx.logger.info('ready');
  },
};
